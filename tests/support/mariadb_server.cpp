/*
 * Sets up a throwaway database server in a temporary folder and drives it with command-line tools
 * and signals. The constructor installs the data folder, calls Start, and then loads the schema
 * through the running server's socket. dir_ and port_ are chosen once and kept, which is why data
 * and address survive Stop followed by Start. proc_ tells whether a server is held: Start does
 * nothing while it is set, and Stop, Pause and Resume do nothing while it is null.
 */
#include "support/mariadb_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::support {

namespace {

// The client and admin tools talk to the server over its socket as the administrator the install
// made (the system user running the tests, authenticated by the socket).
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The shell has no escape inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The full path of a program on PATH or in /usr/sbin (a process is started by its path).
std::string ProgramPath(const std::string& name) {
  auto [status, out] = RunProgram({"sh", "-c", "PATH=$PATH:/usr/sbin:/sbin command -v " + name});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Empty means not found, which Start turns into an exception. The newline was trimmed because
  // execv would take it as part of the path.
  return status == 0 ? out : std::string();
}

}  // namespace

MariaDbServer::MariaDbServer() {
  dir_ = e2e::TempDir();
  port_ = FreeLoopbackPort();
  // Small log files and buffers: a test server holds next to nothing. Its temporary files stay in its
  // own folder: servers of tests running at once share no /tmp names.
  std::filesystem::create_directories(dir_ + "/tmp");
  auto [status, out] = RunProgram(
      {"sh", "-c",
       "mariadb-install-db --no-defaults --datadir=" + dir_ + "/data --tmpdir=" + dir_ +
           "/tmp --user=$(id -un) --skip-test-db --innodb-log-file-size=8M >" + dir_ + "/install.log 2>&1"});
  // A constructor that throws runs no destructor, so the folder stays and the log named here can
  // be read.
  if (status != 0) throw std::runtime_error("mariadb-install-db failed, see " + dir_ + "/install.log");
  Start();
  const std::string schema = e2e::Env("TAV_SOURCE_DIR", ".") + "/scripts/schema.sql";
  // The && loads the schema only when the database and user were made, and the one status covers
  // both steps.
  auto [created, text] = RunProgram(
      {"sh", "-c",
       "mariadb --no-defaults --socket=" + dir_ + "/mysql.sock -u $(id -un) -e " +
           Quote("CREATE DATABASE tav CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; "
                 "CREATE USER 'tav'@'127.0.0.1' IDENTIFIED BY 'tav'; "
                 "GRANT ALL PRIVILEGES ON tav.* TO 'tav'@'127.0.0.1'; FLUSH PRIVILEGES;") +
           " && mariadb --no-defaults --socket=" + dir_ + "/mysql.sock -u $(id -un) tav < " + schema});
  if (created != 0) throw std::runtime_error("creating the test database failed");
}

MariaDbServer::~MariaDbServer() {
  if (proc_) {
    // The data is about to be deleted, so no clean shutdown is needed.
    proc_->Signal(SIGKILL);
    proc_->Signal(SIGCONT);
    proc_->Wait(std::chrono::seconds(10));
    // The server must be gone before its folder is removed.
    proc_.reset();
  }
  std::error_code ignored;
  // This overload reports failure in the error code and does not throw for it, as suits a
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
}

// Asks over the socket, so it needs neither the port nor the tav user.
bool MariaDbServer::Answers() const {
  auto [status, out] = RunProgram(
      {"sh", "-c",
       "mariadb-admin --no-defaults --socket=" + dir_ + "/mysql.sock -u $(id -un) ping >/dev/null 2>&1"});
  return status == 0;
}

void MariaDbServer::Start() {
  // A set proc_ counts as running even when the server has ended by itself; Stop has to clear it
  // before a new start.
  if (proc_) return;
  const std::string mariadbd = ProgramPath("mariadbd");
  if (mariadbd.empty()) throw std::runtime_error("mariadbd is not installed");
  // The server is started without a shell, which would expand $(id -un), so the name is fetched
  // first and its newline trimmed.
  auto [s, user] = RunProgram({"id", "-un"});
  while (!user.empty() && user.back() == '\n') user.pop_back();
  // --no-defaults has to be the first option; it keeps the machine's own configuration files out.
  proc_ = std::make_unique<e2e::Process>(std::vector<std::string>{
      mariadbd, "--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + dir_ + "/mysql.sock",
      "--tmpdir=" + dir_ + "/tmp", "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
      "--skip-networking=0", "--user=" + user, "--pid-file=" + dir_ + "/mysql.pid",
      "--log-error=" + dir_ + "/mysql.log", "--skip-log-bin", "--character-set-server=utf8mb4",
      "--collation-server=utf8mb4_general_ci", "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M",
      "--max-connections=300"});
  if (auto up = WaitUntil([this] { return Answers(); }, std::chrono::seconds(60), "mariadbd to answer",
                          std::chrono::milliseconds(100));
      !up) {
    throw std::runtime_error(std::string(up.message()) + ", see " + dir_ + "/mysql.log");
  }
}

void MariaDbServer::Stop() {
  if (!proc_) return;
  // A paused server would leave SIGTERM pending, so it is woken first.
  proc_->Signal(SIGCONT);
  proc_->Signal(SIGTERM);
  if (!proc_->Wait(std::chrono::seconds(30)).exited) proc_->Signal(SIGKILL);
  // Collects the server after a SIGKILL; if it had already ended, this returns at once.
  proc_->Wait(std::chrono::seconds(10));
  proc_.reset();
}

void MariaDbServer::Pause() {
  // SIGSTOP cannot be caught: open connections stay open, but nothing answers on them until
  // Resume.
  if (proc_) proc_->Signal(SIGSTOP);
}

void MariaDbServer::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

std::string MariaDbServer::Sql(const std::string& statements) {
  // The client's status is not passed on; a failed statement shows only as error text in the
  // result.
  auto [status, out] = RunProgram({"sh", "-c",
                                   "mariadb --no-defaults --socket=" + dir_ +
                                       "/mysql.sock -u $(id -un) -N -e " + Quote(statements) + " tav 2>&1"});
  return out;
}

}  // namespace tav::support
