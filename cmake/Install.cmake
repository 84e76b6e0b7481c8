# Installed layout and the two Debian packages: mervapm (the program, its manual page; no Qt, so
# a server without X can take it) and mervapm-gui (the dialog's library in MERVA_VIEW_DIR, the
# desktop entry, icons and AppStream metadata). The library installs itself from frontend/qt/.
include(GNUInstallDirs)

install(TARGETS mervapm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

# Manual pages and changelogs are shipped compressed on Debian; -n keeps the archive free of a
# time stamp so rebuilding gives the same bytes.
function(merva_gzip source output target)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c '${source}' > '${output}'"
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
set(MERVA_MAN_GZ ${CMAKE_BINARY_DIR}/mervapm.1.gz)
merva_gzip(${CMAKE_SOURCE_DIR}/doc/mervapm.1 ${MERVA_MAN_GZ} mervapm_man)
install(FILES ${MERVA_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# The package is native (its version has no Debian revision), so its changelog is changelog.gz.
set(MERVA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
merva_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${MERVA_CHANGELOG_GZ} mervapm_changelog)

# Each package carries the copyright and the changelog in its own documentation directory.
foreach(pkg IN ITEMS mervapm mervapm-gui)
  if(pkg STREQUAL "mervapm")
    set(component program)
  else()
    set(component gui)
  endif()
  install(FILES packaging/copyright ${MERVA_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()

install(FILES resources/mervapm.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT gui)
install(FILES packaging/mervapm-gui.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME mervapm-gui COMPONENT gui)
install(FILES resources/invalid.mervapm.merva.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
foreach(size 16 32 48 64 128 256)
  install(FILES resources/mervapm-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME mervapm.png COMPONENT gui)
endforeach()
install(FILES resources/mervapm.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT gui)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervapm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(MERVA_MAINTAINER "mervapm developers <mervapm@users.noreply.invalid>")
set(CPACK_PACKAGE_CONTACT ${MERVA_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "mervapm developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(MERVA_BUILD_QT)
  set(CPACK_COMPONENTS_ALL program gui)
else()
  set(CPACK_COMPONENTS_ALL program)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MERVA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps over every installed ELF file, so they follow
# whatever the build links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME mervapm)
string(CONCAT CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "sort the lines of a text file by key fields\n"
    "mervapm sorts the lines of a text file into a new text file by up to eight\n"
    "key fields (text, case-insensitive text, integer or floating point, ascending\n"
    "or descending), in memory when the file fits and as an external merge sort\n"
    "through one work file otherwise. It sorts unattended from scripts and pipes\n"
    "(-c), with exit codes for every failure; the mervapm-gui package adds its\n"
    "dialog.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS mervapm-gui)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME mervapm-gui)
string(CONCAT CPACK_COMPONENT_GUI_DESCRIPTION
    "dialog for the mervapm text file sorter\n"
    "The Qt dialog of mervapm, which sorts the lines of a text file by up to eight\n"
    "key fields: it shows the input, the output, the record length and the key\n"
    "rows, and the sort's progress. Also a desktop entry for text files.")
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "mervapm (= ${PROJECT_VERSION})")
# The dialog is loaded at run time: its platform plugin and the SVG icon loader are plugins that
# no linker sees, so they are named here (apt installs recommendations by default).
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "qt6-qpa-plugins, libqt6svg6")
include(CPack)
