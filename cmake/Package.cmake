# CPack: `cpack -G DEB` in a build makes one Debian package of what `cmake --install` installs:
# libraries, headers, CMake and pkg-config files, the programs with the tool's man page, and
# in /usr/share/doc/msgpass the licence, the copyright file and the Debian changelog. Build it
# from a shared-library build (-DBUILD_SHARED_LIBS=ON); a static one packages only the archives.
#
# The package has no maintainer of its own: it is whoever builds it. Debian's tools name that
# person in DEBFULLNAME and DEBEMAIL; without them it is an address on the building machine.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(contact "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(contact "MsgPass packager <$ENV{DEBEMAIL}>")
  endif()
else()
  set(contact "MsgPass local build <msgpass@localhost>")
endif()
set(MSGPASS_PACKAGE_CONTACT "${contact}"
    CACHE STRING "Maintainer of the packages made with CPack, \"Name <address>\"")
# Build trees configured before keep the placeholder address that once stood here.
if(MSGPASS_PACKAGE_CONTACT STREQUAL "the MsgPass authors <maintainers@example.org>")
  set_property(CACHE MSGPASS_PACKAGE_CONTACT PROPERTY VALUE "${contact}")
endif()

set(CPACK_PACKAGE_NAME msgpass)
set(CPACK_PACKAGE_VENDOR "the MsgPass authors")
set(CPACK_PACKAGE_CONTACT "${MSGPASS_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A small C++20 library for peers that exchange text messages and whole files over TCP, with a file-system layer, and three console programs built on it. Headers, CMake package and pkg-config file included.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_INSTALL_DIRECTORY msgpass)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_LICENSE MIT)
# The dependencies on the C and C++ runtimes are read from the binaries where dpkg-shlibdeps
# is at hand (package dpkg-dev), or else named.
find_program(MSGPASS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MSGPASS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# Debian keeps these two in every package's doc directory: the copyright file is the licence,
# which holds the copyright line; the changelog's one entry is this build (its date honours
# SOURCE_DATE_EPOCH, for builds that must come out the same).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/msgpass
        RENAME copyright)
set(MSGPASS_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
string(TIMESTAMP MSGPASS_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in
               ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/Gzip.cmake)
msgpass_gzipped(${PROJECT_BINARY_DIR}/changelog.Debian msgpass_deb_changelog debChangelog)
install(FILES ${debChangelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/msgpass)

include(CPack)
