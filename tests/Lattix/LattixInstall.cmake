# Installs the router's component of the build tree into a fresh prefix and checks what a Linux
# desktop needs to list it in its application menu: the program, its desktop entry and its icon in
# the theme sizes.
# Arguments: BUILD_DIR, WORK_DIR, BINDIR, DATADIR.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component Lattix
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

if(NOT EXISTS ${prefix}/${BINDIR}/Lattix)
  message(FATAL_ERROR "The install holds no ${BINDIR}/Lattix")
endif()

set(entry ${prefix}/${DATADIR}/applications/Lattix.desktop)
file(STRINGS ${entry} lines)
foreach(wanted "Type=Application" "Name=Lattix" "Exec=Lattix" "Icon=lattix")
  if(NOT wanted IN_LIST lines)
    message(FATAL_ERROR "${entry} lacks the line ${wanted}")
  endif()
endforeach()

# A PNG's width and height are the two 32-bit big-endian numbers at byte 16.
foreach(size 16 32 64 128)
  set(icon ${prefix}/${DATADIR}/icons/hicolor/${size}x${size}/apps/lattix.png)
  if(NOT EXISTS ${icon})
    message(FATAL_ERROR "The install holds no ${icon}")
  endif()
  file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING ${header} 0 8 widthHex)
  string(SUBSTRING ${header} 8 8 heightHex)
  math(EXPR width "0x${widthHex}")
  math(EXPR height "0x${heightHex}")
  if(NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${icon} is ${width} by ${height}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/${DATADIR}/icons/hicolor/scalable/apps/lattix.svg)
  message(FATAL_ERROR "The install holds no scalable icon")
endif()
