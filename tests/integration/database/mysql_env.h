#pragma once
// The MariaDB of the test stack, from TAV_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB, as database
// settings; tests skip when it is not given. TAV_TEST_ODBC_DRIVER names the ODBC driver that the
// "dm" driver goes through in tests (default "MariaDB Unicode", from odbc-mariadb).
#include <cstdlib>
#include <optional>
#include <string>

#include "core/database/config.h"

namespace tav::testing {

inline std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// driver: "mysql" or "dm" (ODBC).
inline std::optional<database::Config> TestDatabaseConfig(const std::string& driver = "mysql") {
  const char* port = std::getenv("TAV_TEST_MYSQL_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  database::Config c;
  c.Driver = driver;
  c.Host = EnvOr("TAV_TEST_MYSQL_HOST", "127.0.0.1");
  c.Port = static_cast<uint16_t>(std::atoi(port));
  c.Username = EnvOr("TAV_TEST_MYSQL_USER", "tav");
  c.Password = EnvOr("TAV_TEST_MYSQL_PASSWORD", "tav");
  c.Database = EnvOr("TAV_TEST_MYSQL_DB", "tav");
  c.Charset = "utf8mb4";
  c.CompatibleMode = true;
  c.OdbcDriver = EnvOr("TAV_TEST_ODBC_DRIVER", "MariaDB Unicode");
  return c;
}

}  // namespace tav::testing
