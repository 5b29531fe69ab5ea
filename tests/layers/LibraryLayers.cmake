# Checks the library's layers by its include lines: public headers include only public headers, the
# shared code names no platform folder (each platform's choice file does), and the programs use the
# public headers alone. Argument: SOURCE_DIR.

set(lib ${SOURCE_DIR}/libvyrnet)
set(faults "")

# Appends "file: line" to faults for every include line of the files that matches the pattern.
function(check_includes pattern)
  foreach(file ${ARGN})
    file(STRINGS ${file} lines REGEX "^#include \"${pattern}")
    foreach(line ${lines})
      file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
      list(APPEND faults "${relative}: ${line}")
    endforeach()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

file(GLOB public_headers ${lib}/*.h)
check_includes("(detail|codecs|linux|mac|win32|src)/" ${public_headers})

file(GLOB shared_sources ${lib}/*.cpp ${lib}/detail/* ${lib}/codecs/*)
check_includes("(linux|mac|win32|src)/" ${shared_sources})

file(GLOB_RECURSE program_sources ${SOURCE_DIR}/Lattix/*.cpp ${SOURCE_DIR}/Lattix/*.h
     ${SOURCE_DIR}/Keelset/*.cpp ${SOURCE_DIR}/Keelset/*.h)
check_includes("(detail|codecs|linux|mac|win32|src)/" ${program_sources})

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Include lines that cross the library's layers:\n${text}")
endif()
