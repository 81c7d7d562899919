# Install step of the desktop entry: writes pelto-gui.desktop naming the installed program by
# its full path (the file that the TAP capability is given to) and installs it. It runs
# inside cmake_install.cmake, where CMAKE_INSTALL_PREFIX is this install's prefix; the
# install(CODE) before it sets DESKTOP_TEMPLATE and DESKTOP_WORK_DIR.
set(program "${CMAKE_INSTALL_PREFIX}/bin/pelto-gui")
# The entry's Exec quoting: these would need escapes that launchers disagree on.
if(program MATCHES "[\"`$\\\n]")
  message(FATAL_ERROR "the desktop entry cannot name ${program}: its path holds \", `, $, \\ or a line end")
endif()
string(REPLACE "%" "%%" PELTO_GUI_EXEC "${program}")
if(program MATCHES "[ \t'<>~|&;*?#()]")
  set(PELTO_GUI_EXEC "\"${PELTO_GUI_EXEC}\"")
endif()
# One file per destination, so that two installs of one tree at once do not share it.
string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
configure_file("${DESKTOP_TEMPLATE}" "${DESKTOP_WORK_DIR}/${key}/pelto-gui.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${DESKTOP_WORK_DIR}/${key}/pelto-gui.desktop")
