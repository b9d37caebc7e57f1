# The install rules beyond each library's own (see msgpass_library, which installs the public
# headers): the programs, the licence, the CMake package and pkg-config files; then CPack.
# Included by the top-level CMakeLists.txt after its subdirectories when MSGPASS_INSTALL is on.
install(TARGETS KV5R8 KV5R3 KV5R6 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET msgpass)  # the command-line tool, apps/tool
  install(TARGETS msgpass RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/msgpass)

include(CMakePackageConfigHelpers)
if(MSGPASS_TLS AND NOT BUILD_SHARED_LIBS)
  set(MSGPASS_NEEDS_OPENSSL TRUE)
else()
  set(MSGPASS_NEEDS_OPENSSL FALSE)
endif()
install(EXPORT MsgPassTargets NAMESPACE MsgPass:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MsgPass)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MsgPassConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MsgPassConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MsgPass)
# As with the shared objects' names: under 0.x only the same minor version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MsgPassConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES ${PROJECT_BINARY_DIR}/MsgPassConfig.cmake
              ${PROJECT_BINARY_DIR}/MsgPassConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MsgPass)

# msgpass.pc, relocatable: its paths are relative to where it lies, so one file serves any
# prefix (a scratch one, /usr from the package).
file(RELATIVE_PATH MSGPASS_PC_UP ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MSGPASS_PC_UP "${MSGPASS_PC_UP}")
# Every library in link order, static or shared alike (a user calls into each of them through
# the headers), so nothing is left for Libs.private; nothing but threads is needed besides.
set(MSGPASS_PC_LIBS
    "-lmsgpass_comm -lmsgpass_secure -lmsgpass_filesystem -lmsgpass_sockets -lmsgpass_message -lmsgpass_support")
# A program linked against shared libraries in a prefix the loader does not search would not
# start; the run path names the libraries' directory, so it does. (Harmless under /usr.)
if(MSGPASS_TLS AND NOT BUILD_SHARED_LIBS)
  string(APPEND MSGPASS_PC_LIBS " -lssl -lcrypto")
endif()
if(BUILD_SHARED_LIBS)
  set(MSGPASS_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/msgpass.pc.in ${PROJECT_BINARY_DIR}/msgpass.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/msgpass.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
