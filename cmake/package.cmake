# The Debian package of the gateway (scripts/package): the binary, the sample configuration as the
# configuration file /etc/tavservice/tavservice.yaml, the systemd unit and the operator documents.
include(GNUInstallDirs)
# The package holds the gateway alone: installing builds nothing beyond it (scripts/package builds it
# first), not the tests and benchmarks of the default target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tavservice RUNTIME DESTINATION bin COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/etc/tavservice.yaml DESTINATION /etc/tavservice COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tavservice.service DESTINATION /lib/systemd/system
  COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
  DESTINATION share/doc/tavservice COMPONENT gateway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tavservice maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal-facing gateway of the fleet management platform")
set(CPACK_PACKAGE_DESCRIPTION
  "Serves the terminal agents' heartbeats, reports and queries over HTTP, relays them to the platform's\n"
  "management and monitor services (gRPC, found through etcd), and keeps short-lived state in Redis.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, mariadb-server, etcd-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
