# Installed layout and the Debian package. The dialog's library installs itself from
# frontend/qt/ into lib/mervapm/, so it lands in the same package and dpkg-shlibdeps sees it.
include(GNUInstallDirs)

install(TARGETS mervapm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are shipped compressed on Debian; -n keeps the archive free of a time stamp so
# rebuilding gives the same bytes.
set(MERVA_MAN_GZ ${CMAKE_BINARY_DIR}/mervapm.1.gz)
add_custom_command(
  OUTPUT ${MERVA_MAN_GZ}
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/doc/mervapm.1' > '${MERVA_MAN_GZ}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/mervapm.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(mervapm_man ALL DEPENDS ${MERVA_MAN_GZ})
install(FILES ${MERVA_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES resources/mervapm.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES resources/mervapm-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME mervapm.png)
endforeach()
install(FILES resources/mervapm.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervapm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mervapm developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sort the lines of a text file by key fields")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "mervapm sorts the lines of a text file into a new text file by up to eight\n"
    "key fields (text, case-insensitive text, integer or floating point, ascending\n"
    "or descending), in memory when the file fits and as an external merge sort\n"
    "through one work file otherwise. It runs from a dialog or unattended from\n"
    "scripts (-c), with exit codes for every failure.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME mervapm)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "mervapm developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps over every installed ELF file, the dialog's
# library included, so they follow whatever the build links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dialog is loaded at run time: its platform plugin and the SVG icon loader are plugins that
# no linker sees, so they are named here (apt installs recommendations by default).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, libqt6svg6")
include(CPack)
