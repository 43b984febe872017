# The Debian package of the gateway (scripts/package): the binary, the packaged configuration as the
# conffile /etc/tavservice/tavservice.yaml, the systemd unit, the manual page, the alerting rules, the
# operator documents with the copyright file and changelog Debian wants, and the maintainer scripts.
include(GNUInstallDirs)
# The package holds the gateway alone: installing builds nothing beyond it (scripts/package builds it
# first), not the tests and benchmarks of the default target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Who answers for the package (the Maintainer field, the copyright file, the changelog): a name and a
# mail address that reaches them.
set(TAV_PACKAGE_MAINTAINER "tavservice maintainers <tavservice@example.org>" CACHE STRING
  "Maintainer of the Debian package: \"Name <address>\"")

set(_pkg ${PROJECT_BINARY_DIR}/package)
set(TAV_VERSION ${PROJECT_VERSION})
set(TAV_MAINTAINER ${TAV_PACKAGE_MAINTAINER})
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${_pkg}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/copyright.in ${_pkg}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tavservice.8 ${_pkg}/tavservice.8 @ONLY)
# Debian compresses changelogs and manual pages with gzip -9, without a name or time in the header so
# that the same input gives the same package.
find_program(GZIP gzip REQUIRED)
foreach(_file changelog tavservice.8)
  add_custom_command(OUTPUT ${_pkg}/${_file}.gz
    COMMAND ${GZIP} -9nc ${_pkg}/${_file} > ${_pkg}/${_file}.gz
    DEPENDS ${_pkg}/${_file} VERBATIM)
endforeach()
add_custom_target(tav_package_files ALL DEPENDS ${_pkg}/changelog.gz ${_pkg}/tavservice.8.gz)

install(TARGETS tavservice RUNTIME DESTINATION bin COMPONENT gateway)
# It holds passwords: not readable by others even before the package's user exists (postinst gives it
# to the group tavservice).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tavservice.yaml DESTINATION /etc/tavservice
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tavservice.service DESTINATION /lib/systemd/system
  COMPONENT gateway)
install(FILES ${_pkg}/tavservice.8.gz DESTINATION share/man/man8 COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/tavservice-rules.yml
  DESTINATION share/tavservice/prometheus COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
  ${_pkg}/copyright ${_pkg}/changelog.gz DESTINATION share/doc/tavservice COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/lintian-overrides DESTINATION share/lintian/overrides
  RENAME tavservice COMPONENT gateway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal-facing gateway of the fleet management platform")
# One text (a CMake list would join its items with ';'); lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "Serves the terminal agents' heartbeats, reports and queries over HTTP,
relays them to the platform's management and monitor services (gRPC, found
through etcd), and keeps short-lived state in Redis and a few tables in the
platform's database. Readiness and liveness probes and Prometheus metrics are
served on an operator listener of their own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, mariadb-server, etcd-server, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
