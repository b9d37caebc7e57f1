# msgpass_gzipped(<file> <target> <out-var>): <file> compressed the way Debian keeps man pages
# and changelogs (gzip -9n: no name or time stamp inside, so the bytes depend on the file only),
# made by <target> in every build; <out-var> is set to what to install. Without gzip, the file
# itself.
include_guard(GLOBAL)
find_program(MSGPASS_GZIP gzip)

function(msgpass_gzipped file target outVar)
  if(NOT MSGPASS_GZIP)
    set(${outVar} ${file} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${MSGPASS_GZIP} -9nc ${file} > ${out}
    DEPENDS ${file} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  set(${outVar} ${out} PARENT_SCOPE)
endfunction()
