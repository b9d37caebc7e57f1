# CPack: `cpack -G DEB` in a build makes one Debian package of what `cmake --install` installs:
# libraries, headers, CMake and pkg-config files, the programs and the licence. Build it from a
# shared-library build (-DBUILD_SHARED_LIBS=ON); a static one packages only the archives.
set(MSGPASS_PACKAGE_CONTACT "the MsgPass authors <maintainers@example.org>"
    CACHE STRING "Maintainer of the packages made with CPack")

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

include(CPack)
