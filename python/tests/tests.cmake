# The codec's pytest suites, run by ctest with the build's interpreter and
# the package in <build>/python. Under the sanitizers the extension needs
# their runtime loaded into the interpreter first (LD_PRELOAD); leaks are
# not checked there, as the interpreter keeps memory to its exit.
set(ICV_PYTEST ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider)
set(ICV_PYTEST_ENV "ICV_BUILD_DIR=${CMAKE_BINARY_DIR}" "ICV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                   "PYTHONPATH=${CMAKE_BINARY_DIR}/python" "PYTHONDONTWRITEBYTECODE=1")
set(ICV_PYTEST_RUN ON)
if(ICV_SANITIZE OR ICV_TSAN)
  set(runtime "")
  if(ICV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(runtime AND EXISTS ${runtime})
    target_link_options(icv_python PRIVATE -shared-libsan)
    list(APPEND ICV_PYTEST_ENV "LD_PRELOAD=${runtime}" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  else()
    message(STATUS "Python codec tests skipped in this build: no sanitizer runtime to preload")
    set(ICV_PYTEST_RUN OFF)
  endif()
endif()

if(ICV_PYTEST_RUN)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  add_test(NAME python_codec
    COMMAND ${ICV_PYTEST} ${dir}/test_codec.py ${dir}/test_errors.py ${dir}/test_incremental.py ${dir}/test_mail.py
          ${dir}/test_state.py)
  add_test(NAME python_cluster COMMAND ${ICV_PYTEST} ${dir}/test_cluster.py)
  set_tests_properties(python_codec python_cluster PROPERTIES ENVIRONMENT "${ICV_PYTEST_ENV}" TIMEOUT 300)
  # The packages build a tree of their own with the default compiler:
  # once, in the plain build.
  if(NOT ICV_SANITIZE AND NOT ICV_TSAN)
    add_test(NAME python_packages COMMAND ${ICV_PYTEST} ${dir}/test_packages.py)
    set_tests_properties(python_packages PROPERTIES ENVIRONMENT "${ICV_PYTEST_ENV}" TIMEOUT 900)
  endif()
endif()
