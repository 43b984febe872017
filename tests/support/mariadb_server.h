#pragma once
// A private MariaDB server for one test (the shared test server cannot be stopped under the other
// tests): a fresh data folder, a free loopback port, the database "tav" with the platform's tables
// (scripts/schema.sql) and the user tav/tav. A test may stop it and start it again on the same port
// and data (a restart), or pause it (a server that hangs). Making one takes several seconds.
#include <memory>
#include <string>

#include "support/e2e_process.h"

namespace tav::support {

class MariaDbServer {
 public:
  MariaDbServer();  // throws when the server cannot be made or does not answer
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  int Port() const { return port_; }
  // Ends the server as an administrator's restart does (SIGTERM, a clean shutdown), and waits.
  void Stop();
  // Starts it again and waits until it answers.
  void Start();
  void Pause();
  void Resume();
  // Runs statements on the "tav" database as the administrator; what the client printed.
  std::string Sql(const std::string& statements);

 private:
  bool Answers() const;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

}  // namespace tav::support
