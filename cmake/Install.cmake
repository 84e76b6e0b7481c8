# Installed layout, in three install components that debian/rules installs one package each from:
# program (the program and its manual page; no Qt, so a server without X can take it), gui (the
# dialog's library in MERVA_VIEW_DIR, which frontend/qt/ installs, the desktop entry, icons and
# AppStream metadata) and mpi (what mpi/ installs).
include(GNUInstallDirs)

install(TARGETS mervapm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES doc/mervapm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

install(FILES resources/mervapm.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT gui)
install(FILES resources/invalid.mervapm.merva.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
foreach(size 16 32 48 64 128 256)
  install(FILES resources/mervapm-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME mervapm.png COMPONENT gui)
endforeach()
install(FILES resources/mervapm.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT gui)
