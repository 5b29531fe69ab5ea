# Installs the library from the build tree into a fresh prefix, then builds and runs a small
# program against that prefix twice: through find_package(libvyrnet) and through pkg-config. Both
# hand on the C++20 the headers need; the CMake package refuses, saying why, without Asio.
# Arguments: BUILD_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, CXX, LIBDIR.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Failed (${result}): ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect_greeting program)
  run(${program})
  if(NOT output STREQUAL "<VyrRedirect NewAddress=\"STUDIO (Cam 1)\" />\n")
    message(FATAL_ERROR "${program} printed: ${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component libvyrnet)

foreach(file lib/libvyrnet.a include/libvyrnet/VyrAddress.h
             lib/cmake/libvyrnet/libvyrnetConfig.cmake lib/pkgconfig/libvyrnet.pc)
  string(REPLACE "lib/" "${LIBDIR}/" file ${file})
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "The install holds no ${file}")
  endif()
endforeach()

# Only the public headers: no internals, no platform bindings, no test doubles.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include/libvyrnet ${prefix}/include/libvyrnet/*)
foreach(header ${installed})
  if(header MATCHES "/")
    message(FATAL_ERROR "The install holds an internal or platform header: ${header}")
  endif()
endforeach()

# The installed library holds this platform's code alone: no Windows or dns_sd back-end.
find_program(NM nm REQUIRED)
run(${NM} -C ${prefix}/${LIBDIR}/libvyrnet.a)
if(output MATCHES "DnsService|DNSServiceRegister|VyrDiscoveryWin32|VyrDiscoveryDnsSd")
  message(FATAL_ERROR "The installed library holds another platform's back-end")
endif()

# A consumer that asks for C++17 gets the C++20 the headers need from the package's target.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=17)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
expect_greeting(${WORK_DIR}/cmake/consumer)

# Without the Asio headers the package is not found, and says why: headers are looked for below a
# root that holds none.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/no-asio -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_ROOT_PATH=${WORK_DIR}/empty
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
# CMake wraps the message it prints.
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(result EQUAL 0 OR NOT output MATCHES "standalone Asio headers \\(asio.hpp\\)")
  message(FATAL_ERROR "A consumer without Asio was not told of it (${result}):\n${output}")
endif()

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs libvyrnet)
separate_arguments(flags UNIX_COMMAND "${output}")
# The flags alone are enough: they carry the C++20 the headers need.
foreach(header ${installed})
  run(${CXX} -fsyntax-only -x c++ ${flags} ${prefix}/include/libvyrnet/${header})
endforeach()
run(${CXX} ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/consumer-pkgconfig ${flags})
expect_greeting(${WORK_DIR}/consumer-pkgconfig)
