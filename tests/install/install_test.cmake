# Run by test_install (see CMakeLists.txt beside it).
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/lmvod/lmvod_download.h include/lmvod/message_pump.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE configs ${prefix}/*/lmvoddownloadConfig.cmake)
file(GLOB_RECURSE pcs ${prefix}/*/lmvoddownload.pc)
if(NOT configs OR NOT pcs)
  message(FATAL_ERROR "the CMake package or the pkg-config file is not installed")
endif()
get_filename_component(pcdir ${pcs} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# The example host, found through find_package(lmvoddownload).
run("configure the example" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${SCRATCH}/examples -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
run("build the example" ${CMAKE_COMMAND} --build ${SCRATCH}/examples)
# No accelerator on port 1: the download starts, the loop pumps until the
# component reports its stop.
execute_process(COMMAND ${SCRATCH}/examples/poll_host 1 http://127.0.0.1:1/x.bin ${SCRATCH}/x.bin
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "stop code -[0-9]+")
  message(FATAL_ERROR "the installed example did not run a download to its stop (${rc}):\n${out}\n${err}")
endif()

# A host built with the pkg-config file's flags.
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run("pkg-config" pkg-config --cflags --libs lmvoddownload)
string(STRIP "${RUN_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run("compile with pkg-config's flags" ${CXX} -std=c++17 ${cxx_flags} ${SOURCE_DIR}/tests/install/pkgconfig_host.cpp
    ${flags} -o ${SCRATCH}/pkgconfig_host)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run("the pkg-config host" ${SCRATCH}/pkgconfig_host)
if(NOT RUN_OUTPUT MATCHES "empty link refused")
  message(FATAL_ERROR "the pkg-config host said: ${RUN_OUTPUT}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
