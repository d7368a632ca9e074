# Install rules and the Debian package, in the installed layout that the
# converter, the adapter and the transliteration library agree on (LIBDIR
# is GNUInstallDirs' CMAKE_INSTALL_LIBDIR: lib/<triplet> for the prefix
# /usr, as Debian's multiarch wants it, else lib):
#   bin/icvconv
#   LIBDIR/icv/<module>.so          the conversion modules
#   LIBDIR/icv/gconv/               the adapter for the C library's iconv
#   LIBDIR/iconv/ideo_mapper.so.1   the transliteration library
#   include/icv/, LIBDIR/libicvhost.a the host layer, with
#   LIBDIR/cmake/icvhost/           find_package(icvhost)
#   LIBDIR/pkgconfig/icvhost.pc     pkg-config
#   share/man/man1/icvconv.1.gz
# icvconv finds the modules at <its directory>/<ICV_MODULEDIR_FROM_BINDIR>
# (../lib/<triplet>/icv under /usr), fixed when it is built (CMakeLists.txt).
include(CMakePackageConfigHelpers)

set(ICV_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/icv)
set(ICV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/icvhost)
set(ICV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS icvconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the real modules: the test and benchmark variants stay in the build.
install(TARGETS ${ICV_PAIRS} LIBRARY DESTINATION ${ICV_INSTALL_MODULEDIR})

# The host layer. icv_flags.h carries the flags and control requests a
# host passes to the modules.
install(TARGETS icvhost EXPORT icvhostTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/host/icv_host.h ${CMAKE_SOURCE_DIR}/host/icv_state.h
        ${CMAKE_SOURCE_DIR}/generic_iconv/icv_flags.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/icv COMPONENT dev)
install(EXPORT icvhostTargets NAMESPACE icvhost:: DESTINATION ${ICV_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/icvhostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/icvhostConfig.cmake
  INSTALL_DESTINATION ${ICV_INSTALL_CMAKEDIR}
  PATH_VARS ICV_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/icvhostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/icvhostConfig.cmake ${CMAKE_BINARY_DIR}/cmake/icvhostConfigVersion.cmake
        DESTINATION ${ICV_INSTALL_CMAKEDIR} COMPONENT dev)

set(ICV_PC_LIBS "-licvhost")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND ICV_PC_LIBS " -l${lib}")
endforeach()
# The prefix relative to the .pc file, so that the tree works wherever it
# is unpacked.
file(RELATIVE_PATH ICV_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ICV_PC_PREFIX_FROM_PCFILEDIR "${ICV_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/icvhost.pc.in ${CMAKE_BINARY_DIR}/cmake/icvhost.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/icvhost.pc DESTINATION ${ICV_INSTALL_PKGCONFIGDIR} COMPONENT dev)

# The man page: written by hand as host/icvconv.1, or generated into the
# build tree as man/icvconv.1 by whatever target makes it (nothing to add
# here then). Looked for when installing, and installed compressed as
# Debian wants it (gzip -9n: the same page gives the same bytes); with
# neither, none is installed.
install(CODE "
  foreach(page \"${CMAKE_SOURCE_DIR}/host/icvconv.1\" \"${CMAKE_BINARY_DIR}/man/icvconv.1\")
    if(EXISTS \${page})
      file(MAKE_DIRECTORY \"${CMAKE_BINARY_DIR}/man-gz\")
      execute_process(COMMAND gzip -9nc \${page} OUTPUT_FILE \"${CMAKE_BINARY_DIR}/man-gz/icvconv.1.gz\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"gzip \${page} failed\")
      endif()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
           FILES \"${CMAKE_BINARY_DIR}/man-gz/icvconv.1.gz\")
      break()
    endif()
  endforeach()" COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
