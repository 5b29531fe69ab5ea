# What the two desktop programs share beyond their code: the Inter font built in with its licence
# text, the Windows resources, and an install that a Linux desktop lists in its application menu
# (the program, Resources/<Target>.desktop and the icon in the hicolor sizes under icon_name), all in
# the install component named after the program.

set(VYR_INTER_DIR /usr/share/fonts/opentype/inter CACHE PATH "Folder holding the Inter font files")
set(VYR_INTER_LICENSE /usr/share/doc/fonts-inter/copyright CACHE FILEPATH "Inter's licence text")

function(vyr_desktop_program target icon_name)
  set(resources ${CMAKE_CURRENT_SOURCE_DIR}/Resources)
  qt_add_resources(${target} ${icon_name}_fonts PREFIX "/fonts" BASE ${VYR_INTER_DIR}
    FILES ${VYR_INTER_DIR}/Inter-Regular.otf ${VYR_INTER_DIR}/Inter-Bold.otf)

  if(WIN32)
    target_sources(${target} PRIVATE ${resources}/${target}.rc)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  endif()

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${target})
  install(FILES ${resources}/${target}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${target})
  foreach(size 16 32 64 128)
    install(FILES ${resources}/vyr-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${icon_name}.png
      COMPONENT ${target})
  endforeach()
  install(FILES ${resources}/vyr.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${icon_name}.svg COMPONENT ${target})
  install(FILES ${VYR_INTER_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${target} RENAME Inter-LICENSE
    COMPONENT ${target})
endfunction()
