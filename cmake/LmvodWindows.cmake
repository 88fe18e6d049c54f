# The Windows build: the Win32 home of the platform layer, the DLL's exports,
# and the programs and tests that are built for Windows (cross-built with
# MinGW-w64, run under Wine; see docs/building.md).

find_package(Threads REQUIRED)

# The C99 printf family of MinGW-w64 (%zu, %lld, %hhu as on the other home),
# so that log lines and texts come out byte for byte the same.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 NOMINMAX)

# System libraries of the Win32 home: Winsock 2, windows and messages, COM
# and automation, the registry, and the system's TLS for https.
set(LMVOD_SYSTEM_LIBS
  Threads::Threads ws2_32 user32 ole32 oleaut32 uuid advapi32 secur32 crypt32)

# The play-document readers need TinyXML-2, which has no MinGW-w64 build
# here; the Windows build has a reader that reports them unavailable.
set(LMVOD_HOME_EXCLUDED_SOURCES ${PROJECT_SOURCE_DIR}/src/link/play_documents_xml.cpp)
set(LMVOD_HOME_EXTRA_SOURCES ${PROJECT_SOURCE_DIR}/src/link/unavailable/play_documents_xml.cpp)

# nlohmann-json is header-only: the cross build reads the one header folder
# of the build machine's package, and nothing else of its include tree.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(LMVOD_NLOHMANN_JSON_DIR nlohmann/json.hpp
    PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(LMVOD_NLOHMANN_JSON_DIR)
    set(_lmvod_json_root ${PROJECT_BINARY_DIR}/nlohmann-json-include)
    file(MAKE_DIRECTORY ${_lmvod_json_root})
    file(CREATE_LINK ${LMVOD_NLOHMANN_JSON_DIR}/nlohmann ${_lmvod_json_root}/nlohmann SYMBOLIC)
    add_library(lmvod_nlohmann_json INTERFACE)
    target_include_directories(lmvod_nlohmann_json SYSTEM INTERFACE ${_lmvod_json_root})
    add_library(nlohmann_json::nlohmann_json ALIAS lmvod_nlohmann_json)
  endif()
endif()

# Test programs run under Wine through scripts/wine-run.sh, with a private
# Wine prefix under the build folder that the wine_prefix fixture makes once
# per test run.
set(LMVOD_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)

# lmvod_windows_library(target): the component's DLL as Windows hosts expect
# it: lmvoddownload.dll with the import library lmvoddownload.lib, exporting
# exactly the entry points of src/component/lmvoddownload.def.
function(lmvod_windows_library target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/component/lmvoddownload.def)
  set_target_properties(${target} PROPERTIES
    PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# lmvod_windows_test(NAME name COMMAND program args... [LABELS ...] [TIMEOUT s]
#                    [FIXTURES ...] [ENVIRONMENT VAR=value ...])
# One test of the Windows build. Every one needs the run's Wine prefix.
function(lmvod_windows_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    FIXTURES_REQUIRED "wine_prefix;${T_FIXTURES}"
    ENVIRONMENT "LMVOD_WINE_PREFIX=${LMVOD_WINE_PREFIX};LMVOD_SOURCE_DIR=${PROJECT_SOURCE_DIR};LMVOD_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENVIRONMENT}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# lmvod_windows_gtest(NAME name SOURCES a.cpp ... [LIBS ...] [FIXTURES ...]
#                     [ENVIRONMENT ...])
# A GoogleTest program of the Windows build, linked with the internal
# library, run under Wine as one test (one Wine start per program, not per
# case).
function(lmvod_windows_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;FIXTURES;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE lmvod_core GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  lmvod_warnings(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    LMVOD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LMVOD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  lmvod_windows_test(NAME ${T_NAME} COMMAND ${T_NAME} TIMEOUT "${T_TIMEOUT}"
    FIXTURES "${T_FIXTURES}" ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

function(lmvod_windows_subdirectories)
  # The command-line host (it loads lmvoddownload.dll beside it, or the
  # registered class).
  add_subdirectory(tools/download)
  # The offline merge tool.
  add_subdirectory(tools/merge)
  if(LMVOD_TESTS)
    # GoogleTest, cross-built from the build machine's sources.
    set(_gtest_src /usr/src/googletest)
    if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources not found at ${_gtest_src} (Debian: googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${_gtest_src} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    add_subdirectory(tests/windows)
  endif()
endfunction()
