#pragma once
// Drives the built gateway binary: writes a configuration, starts the process with its standard
// error captured, talks HTTP to it, and signals it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"

namespace tav::e2e {

std::string BinaryPath();
// A fresh temporary folder for one test.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& text);
int FreePort();

struct Exit {
  bool exited = false;  // false: still running when the wait ended
  int status = -1;      // exit status, or 128 + signal
};

class Process {
 public:
  Process(std::vector<std::string> args, std::string cwd = "");
  ~Process();
  Process(const Process&) = delete;

  // Waits until standard error holds `text` or the process ends or the timeout passes.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  std::string Stderr();
  std::string Stdout();
  pid_t Pid() const { return pid_; }

 private:
  // Notes the exit of a process that has ended, and reads what it wrote last. (A thread reads both
  // pipes all along, so that a chatty process never blocks on a full pipe while the test waits for
  // something else.)
  void Reap();
  void ReadPipes();
  // Appends what both pipes hold now (call with mu_ held); true once both are closed.
  bool ReadAvailable();
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  std::mutex mu_;
  std::string err_, out_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  Exit exit_;
};

struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
};
HttpReply Http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {});
// Retries until the server answers or the timeout passes.
HttpReply HttpWhenUp(int port, const std::string& target,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Environment of the test stack (set by the test script), with the local stack's defaults.
std::string Env(const char* name, const std::string& fallback);

// A complete configuration for the local test stack; `extra` is appended (YAML).
std::string BaseConfig(int port, const std::string& redis_addr, const std::string& extra = "");

}  // namespace tav::e2e

namespace tav::e2e {
// A private redis-server on a free loopback port, ended with the object.
class RedisProcess : public support::RedisServer {
 public:
  std::string Addr() const { return Address(); }
};
}  // namespace tav::e2e
