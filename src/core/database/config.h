#pragma once
// Settings of the database layer. A default-constructed Config is the layer's defaults; the
// gateway fills it from its `database-config` block.
#include <chrono>
#include <cstdint>
#include <string>

namespace tav::database {

struct ConnConfig {
  uint64_t Idle = 10;     // most idle connections kept
  uint64_t Maximum = 50;  // most open connections
  std::chrono::nanoseconds Life = std::chrono::hours(3);
  std::chrono::nanoseconds IdleLife = std::chrono::minutes(30);
  bool AllowPublicKeyRetrieval = false;  // not part of the connection text
};

struct Config {
  uint16_t Port = 3306;
  // Connect time-out of NewDatabase and the driver's connect, read and write time-outs.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  std::string Driver = "mysql";
  std::string Host = "127.0.0.1";
  std::string Database;
  std::string Charset = "utf8";
  std::string Username;
  std::string Password;
  bool CompatibleMode = false;  // not part of the connection text
  // The ODBC driver (a name in odbcinst.ini) that the "dm" driver connects through. Not part of the
  // `database-config` block: a deployment installs the DM database's own ODBC driver under this
  // name; tests point it at another ODBC driver (MariaDB's) to prove the ODBC path.
  std::string OdbcDriver = "DM8 ODBC DRIVER";
  ConnConfig Conn;
};

}  // namespace tav::database
