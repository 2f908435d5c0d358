# The Debian package, built from an installed release build with
#   cpack --config <build>/CPackConfig.cmake   (in the build folder)
# It holds only what the install rules put under /usr: the helper, its desktop
# entry, icons, AppStream metainfo, manual page, copyright and changelog.
# Dependencies are computed from the binary by dpkg-shlibdeps; dpkg's triggers
# of desktop-file-utils and the icon theme update the desktop's caches, so the
# package needs no maintainer scripts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrn-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "${VRN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray helper that sends meeting audio for live captions")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Corvane Helper lives in the system tray. A vrn:// pairing link from the
Corvane web page starts it for one meeting: it captures what the computer
plays and the microphone, removes the loudspeaker echo from the microphone
with WebRTC's echo canceller, and streams both to the captioning service over
a TLS WebSocket.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vrn-helper_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VRN_SERVICE_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Capture needs a PulseAudio server (PipeWire's pulse server serves too);
# the menu opens the dashboard with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
