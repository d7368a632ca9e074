# cpack -G DEB: three packages, as Debian splits a library's files:
#   iso2022kr-icv      icvconv, the modules, the gconv adapter with its
#                      files, the transliteration library, the man page
#                      (install components runtime and gconv)
#   iso2022kr-icv-dev  the host layer's headers, static library, CMake and
#                      pkg-config files (component dev)
#   python3-icv        the Python codec (component python), when built
# Each has a copyright file and a changelog (from CHANGELOG.md) in
# share/doc/<package>/, and the dependencies dpkg-shlibdeps finds in its
# binaries. They hold what cmake --install puts under the configured prefix,
# at that prefix: the modules load the transliteration library from a path
# fixed at build time, which must be where the package puts it. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for a system package.
set(ICV_PACKAGE_MAINTAINER "ISO-2022-KR modules maintainers <maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
# The default of earlier trees named a host that Debian's rules refuse.
if(ICV_PACKAGE_MAINTAINER STREQUAL "ISO-2022-KR modules maintainers <maintainers@localhost>")
  set(ICV_PACKAGE_MAINTAINER "ISO-2022-KR modules maintainers <maintainers@example.org>" CACHE STRING
      "Maintainer field of the Debian packages" FORCE)
endif()
set(ICV_COPYRIGHT_HOLDER "the ISO-2022-KR modules authors" CACHE STRING "Copyright holder named in the packages")
set(ICV_COPYRIGHT_YEARS "2026" CACHE STRING "Copyright years named in the packages")
# The project has not chosen a license; the packages say so until it does.
set(ICV_LICENSE_NAME "other" CACHE STRING "License short name in the packages' copyright files")
set(ICV_LICENSE_FILE "${CMAKE_SOURCE_DIR}/packaging/license-none.txt" CACHE FILEPATH
    "Text of the license that the packages' copyright files quote")
file(STRINGS "${ICV_LICENSE_FILE}" license_lines)
set(ICV_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND ICV_LICENSE_TEXT " .\n")
  else()
    string(APPEND ICV_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()

set(ICV_PACKAGE_RUNTIME iso2022kr-icv)
set(ICV_PACKAGE_DEV iso2022kr-icv-dev)
set(ICV_PACKAGE_PYTHON python3-icv)

# share/doc/<package>/copyright and changelog.gz. Only in the packages (and
# in an install of that one component): a whole-tree install has no
# package names.
set(ICV_DOC_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
function(icv_package_docs component package part)
  set(ICV_PACKAGE_NAME ${package})
  set(ICV_PACKAGE_PART "${part}")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${ICV_DOC_BUILD_DIR}/${package}/copyright @ONLY)
  set(changelog ${ICV_DOC_BUILD_DIR}/${package}/changelog.gz)
  install(FILES ${ICV_DOC_BUILD_DIR}/${package}/copyright DESTINATION share/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(CODE "
    execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/packaging/debian_changelog.py\"
                    \"${CMAKE_SOURCE_DIR}/CHANGELOG.md\" \"${package}\" \"${ICV_PACKAGE_MAINTAINER}\" \"${changelog}\"
                    \"${PROJECT_VERSION}\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"the Debian changelog of ${package} could not be made\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/${package}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${changelog}\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
icv_package_docs(runtime ${ICV_PACKAGE_RUNTIME} "the converter, the modules and their libraries")
icv_package_docs(dev ${ICV_PACKAGE_DEV} "the development files of the host layer")
if(ICV_PYTHON_BUILT)
  icv_package_docs(python ${ICV_PACKAGE_PYTHON} "the Python codec")
endif()

set(CPACK_PACKAGE_NAME ${ICV_PACKAGE_RUNTIME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ICV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ICV_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime gconv dev)
set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_GCONV_GROUP runtime)
set(CPACK_COMPONENT_DEV_GROUP dev)
if(ICV_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_COMPONENT_PYTHON_GROUP python)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ICV_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION text)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "ISO-2022-KR / UCS-2LE conversion modules and the icvconv converter
Loadable conversion modules with a C ABI that turn ISO-2022-KR text into
UCS-2 little-endian and back, the icvconv command-line converter built on
them, an adapter that lets the C library's iconv(3) run them, and a
transliteration library for characters that KS X 1001 lacks.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ICV_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ICV_PACKAGE_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "ISO-2022-KR / UCS-2LE conversion modules - development files
The icvhost library (static), its headers, CMake package and pkg-config
file, for programs that load and call the ISO-2022-KR conversion modules.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ICV_PACKAGE_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "ISO-2022-KR codec for Python 3 on the icv conversion engine
The icv package registers the codec iso2022_kr_icv (alias iso-2022-kr-icv)
with Python's codec registry: bytes.decode, str.encode, incremental codecs,
stream readers and writers and codecs.open, with every error handler.")
if(ICV_PYTHON_BUILT)
  # The extension is built for one interpreter version.
  set(ICV_PY_VERSION "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
  math(EXPR ICV_PY_NEXT "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${ICV_PY_VERSION}~), python3 (<< ${Python3_VERSION_MAJOR}.${ICV_PY_NEXT})")
endif()

# Dependencies from the binaries themselves where Debian's tools are there,
# else the libraries every binary here links.
find_program(ICV_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ICV_FILE_PROGRAM file)
if(ICV_DPKG_SHLIBDEPS AND ICV_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  if(ICV_PYTHON_BUILT)
    string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", libc6, libstdc++6, libgcc-s1")
  endif()
endif()
find_program(ICV_DPKG_DEB dpkg-deb)
if(ICV_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
