# The Debian package: scripts/paket builds it from a Release build (cpack -G DEB). It holds what
# cmake --install puts under /usr: both programs, the menu entry, the icon and the relay's systemd
# unit, which stays disabled until an administrator has given it a certificate and enabled it.
set(KIVRA_PAKET_BETREUER "Kivra" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIVRA_PAKET_BETREUER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bildschirm teilen, von Gerät zu Gerät")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kivra teilt den Bildschirm einer Person mit anderen, ohne Konto und ohne\nBesprechungsserver: eine Einladung in einer Zeile, QUIC von Gerät zu Gerät,\nKameras, Ton und ein gemeinsamer Ordner. Dazu kivra-relay, das Relay für\nGeräte in verschiedenen Netzen, als systemd-Dienst (nicht eingeschaltet).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Shared libraries are found by dpkg-shlibdeps; what Qt loads at run time is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
# Wayland desktops: Qt's Wayland plugin, and the portal with PipeWire for the screen; Qt's own
# German texts for the folder dialog.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, xdg-desktop-portal, pipewire, qt6-translations-l10n")
include(CPack)
