# The Debian package: scripts/paket builds it from a Release build (cpack -G DEB). It holds what
# cmake --install puts under /usr: both programs, the menu entry, the icon and the relay's systemd
# unit, which stays disabled until an administrator has given it a certificate and enabled it.
# Debian's form of a contact: "Name <address>".
set(KIVRA_PAKET_BETREUER "Kivra-Entwickler <kivra@example.org>" CACHE STRING "Maintainer field of the Debian package")

# What Debian expects beside the programs: the licence in its machine-readable form, the package's
# changelog and a manual page for each program, the last two compressed as dpkg does (gzip -9n:
# no name, no time stamp).
find_program(KIVRA_GZIP gzip REQUIRED)
set(paket_quelle ${PROJECT_SOURCE_DIR}/paket)
set(paket_gepackt)
foreach(datei changelog kivra.1 kivra-relay.8)
  set(ziel ${CMAKE_BINARY_DIR}/paket/${datei}.gz)
  add_custom_command(OUTPUT ${ziel}
    COMMAND ${CMAKE_COMMAND} -E copy ${paket_quelle}/${datei} ${CMAKE_BINARY_DIR}/paket/${datei}
    COMMAND ${KIVRA_GZIP} -9nf ${CMAKE_BINARY_DIR}/paket/${datei}
    DEPENDS ${paket_quelle}/${datei} VERBATIM)
  list(APPEND paket_gepackt ${ziel})
endforeach()
add_custom_target(kivra-paketdateien ALL DEPENDS ${paket_gepackt})
install(FILES ${paket_quelle}/copyright ${CMAKE_BINARY_DIR}/paket/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/paket/kivra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/paket/kivra-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIVRA_PAKET_BETREUER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bildschirm teilen, von Gerät zu Gerät")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kivra teilt den Bildschirm einer Person mit anderen, ohne Konto und ohne\nBesprechungsserver: eine Einladung in einer Zeile, QUIC von Gerät zu Gerät,\nKameras, Ton und ein gemeinsamer Ordner. Dazu kivra-relay, das Relay für\nGeräte in verschiedenen Netzen, als systemd-Dienst (nicht eingeschaltet).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Without their debugging sections: a tenth of the size, and what Debian ships.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Shared libraries are found by dpkg-shlibdeps; what Qt loads at run time is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
# Wayland desktops: Qt's Wayland plugin, and the portal with PipeWire for the screen; Qt's own
# German texts for the folder dialog.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, xdg-desktop-portal, pipewire, qt6-translations-l10n")
include(CPack)
