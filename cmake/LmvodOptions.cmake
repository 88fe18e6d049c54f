# Warnings and sanitizers shared by every target of the project.

set(LMVOD_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wcast-qual -Wundef -Wvla
  -Wmissing-declarations -Werror)

function(lmvod_warnings target)
  target_compile_options(${target} PRIVATE ${LMVOD_WARNING_FLAGS})
endfunction()

if(LMVOD_SANITIZE)
  set(_san -fsanitize=${LMVOD_SANITIZE} -fno-omit-frame-pointer)
  if(LMVOD_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# lmvod_gtest(NAME name SOURCES a.cpp ... [LIBS ...] [LABELS ...])
# One GoogleTest executable, linked with the internal library, its cases
# registered with CTest one by one. Tests labelled "threads" also run in the
# ThreadSanitizer build; "slow" marks tests the sanitizer builds may skip.
function(lmvod_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE lmvod_core GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  lmvod_warnings(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    LMVOD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LMVOD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# lmvod_python(out): the Python interpreter itself for tests that run the
# stand-in, rather than a launcher script in front of it (a version-manager
# shim), so that the stand-in is the test's direct child.
function(lmvod_python out)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${python}")
    set(python "${Python3_EXECUTABLE}")
  endif()
  set(${out} "${python}" PARENT_SCOPE)
endfunction()

# lmvod_host_test(NAME name SOURCES a.cpp ... [TIMEOUT seconds])
# A GoogleTest executable that drives the component the way a host does: it
# links no component code and reaches liblmvoddownload.so only through
# dlopen (tests/download/test_host.*), against the stand-in services (the
# helpers of tests/integration). The debug log is on for the test host, so a
# test can read a download's own log file. Its tests meet threads.
function(lmvod_host_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  lmvod_python(python)
  add_executable(${T_NAME} ${T_SOURCES}
    ${PROJECT_SOURCE_DIR}/tests/download/test_host.cpp ${PROJECT_SOURCE_DIR}/tests/download/test_host_posix.cpp
    ${PROJECT_SOURCE_DIR}/tests/integration/standin_process.cpp)
  target_include_directories(${T_NAME} PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/download
    ${PROJECT_SOURCE_DIR}/tests/integration)
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS}
    nlohmann_json::nlohmann_json)
  add_dependencies(${T_NAME} lmvoddownload)
  lmvod_warnings(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    LMVOD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LMVOD_BINARY_DIR="${PROJECT_BINARY_DIR}"
    LMVOD_PYTHON="${python}" LMVOD_LIBRARY="$<TARGET_FILE:lmvoddownload>")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/DebugConfig.ini "[Debug]\nLmVodDownload=1\n")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS threads TIMEOUT ${T_TIMEOUT})
endfunction()

if(LMVOD_FUZZ)
  # Coverage instrumentation for the component itself; the fuzz executables
  # add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
