# icvconv's --help text and man page, both made from host/icvconv.help by
# tools/gen_help.py. The man page lands in <build>/man/icvconv.1, where the
# install rules look for it; its date is that of the newest release in
# CHANGELOG.md.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ICV_HELP_SOURCE ${CMAKE_SOURCE_DIR}/host/icvconv.help)
set(ICV_HELP_HEADER ${CMAKE_BINARY_DIR}/generated/icvconv_help.h)
set(ICV_MAN_PAGE ${CMAKE_BINARY_DIR}/man/icvconv.1)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated ${CMAKE_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${ICV_HELP_HEADER} ${ICV_MAN_PAGE}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/gen_help.py ${ICV_HELP_SOURCE}
          --header ${ICV_HELP_HEADER} --man ${ICV_MAN_PAGE} --version ${PROJECT_VERSION}
          --changelog ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  DEPENDS ${ICV_HELP_SOURCE} ${CMAKE_SOURCE_DIR}/tools/gen_help.py ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  COMMENT "Making icvconv's help text and man page"
  VERBATIM)
target_sources(icvconv PRIVATE ${ICV_HELP_HEADER})
target_include_directories(icvconv PRIVATE ${CMAKE_BINARY_DIR}/generated)
