# `cpack -G DEB` in a build tree makes kavomesh_<version>_<arch>.deb: the
# installed tree of KavoInstall.cmake under /usr, the configuration as a
# conffile in /etc/kavomesh, the systemd unit and the maintainer scripts
# that create the service user.
# Installing (and so packaging) takes the tree as it is built; it does not
# build everything first, so that a package needs only what it carries.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME kavomesh)
set(CPACK_PACKAGE_VENDOR "KavoMesh")
set(CPACK_PACKAGE_CONTACT "KavoMesh maintainers <kavomesh@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relay server for streams of physical-state data")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
# Installing under DESTDIR with the prefix /usr lets the configuration land
# in /etc (see KavoInstall.cmake).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships stripped binaries; the build tree keeps the debug data.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
  ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
  ${PROJECT_BINARY_DIR}/deploy/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${PROJECT_BINARY_DIR}/deploy/conffiles "/etc/kavomesh/kavo_config.json\n")
include(CPack)
