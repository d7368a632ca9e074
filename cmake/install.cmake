# Install rules and the Debian package, in the installed layout that the
# converter, the adapter and the transliteration library agree on:
#   bin/icvconv
#   lib/icv/<module>.so            the conversion modules
#   include/icv/, lib/libicvhost.a the host layer, with
#   lib/cmake/icvhost/             find_package(icvhost)
#   lib/pkgconfig/icvhost.pc       pkg-config
#   share/man/man1/icvconv.1
# Plain "lib", never a multiarch directory: icvconv finds the modules at
# <its directory>/../lib/icv.
include(CMakePackageConfigHelpers)

set(ICV_INSTALL_MODULEDIR lib/icv)
set(ICV_INSTALL_CMAKEDIR lib/cmake/icvhost)

install(TARGETS icvconv RUNTIME DESTINATION bin)
# Only the real modules: the test and benchmark variants stay in the build.
install(TARGETS ${ICV_PAIRS} LIBRARY DESTINATION ${ICV_INSTALL_MODULEDIR})

# The host layer. icv_flags.h carries the flags and control requests a
# host passes to the modules.
install(TARGETS icvhost EXPORT icvhostTargets ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/host/icv_host.h ${CMAKE_SOURCE_DIR}/host/icv_state.h ${CMAKE_SOURCE_DIR}/generic_iconv/icv_flags.h
        DESTINATION include/icv)
install(EXPORT icvhostTargets NAMESPACE icvhost:: DESTINATION ${ICV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/icvhostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/icvhostConfig.cmake
  INSTALL_DESTINATION ${ICV_INSTALL_CMAKEDIR}
  PATH_VARS ICV_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/icvhostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/icvhostConfig.cmake ${CMAKE_BINARY_DIR}/cmake/icvhostConfigVersion.cmake
        DESTINATION ${ICV_INSTALL_CMAKEDIR})

set(ICV_PC_LIBS "-licvhost")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND ICV_PC_LIBS " -l${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/icvhost.pc.in ${CMAKE_BINARY_DIR}/cmake/icvhost.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/icvhost.pc DESTINATION lib/pkgconfig)

# The man page: written by hand as host/icvconv.1, or generated into the
# build tree as man/icvconv.1 by whatever target makes it (nothing to add
# here then). Looked for when installing; with neither, none is installed.
install(CODE "
  foreach(page \"${CMAKE_SOURCE_DIR}/host/icvconv.1\" \"${CMAKE_BINARY_DIR}/man/icvconv.1\")
    if(EXISTS \${page})
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/man/man1\" TYPE FILE FILES \${page})
      break()
    endif()
  endforeach()")

# cpack -G DEB. The package holds what cmake --install puts under the
# configured prefix, at that prefix: the modules load the transliteration
# library from a path fixed at build time, which must be where the package
# puts it. Configure with -DCMAKE_INSTALL_PREFIX=/usr for a system package.
set(ICV_PACKAGE_MAINTAINER "ISO-2022-KR modules maintainers <maintainers@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME iso2022kr-icv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ICV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ISO-2022-KR / UCS-2LE conversion modules and the icvconv converter")
set(CPACK_PACKAGE_DESCRIPTION
  "Loadable conversion modules with a C ABI that turn ISO-2022-KR text into UCS-2 little-endian and back, the icvconv command-line converter built on them, and the icvhost library with its headers for programs that load the modules.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ICV_PACKAGE_MAINTAINER}")
# Dependencies from the binaries themselves where Debian's tools are there,
# else the libraries every binary here links.
find_program(ICV_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ICV_FILE_PROGRAM file)
if(ICV_DPKG_SHLIBDEPS AND ICV_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
find_program(ICV_DPKG_DEB dpkg-deb)
if(ICV_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
