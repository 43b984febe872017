#pragma once
// A private redis-server for one test: a free loopback port, its own temporary folder, no
// persistence. It is killed when the object goes; a test may stop it (Redis down) and start it again
// on the same port, or pause it (Redis hung).
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tav::support {

class RedisServer {
 public:
  // extra_args go to redis-server as they are, e.g. {"--requirepass", "secret"}; leading_args come
  // first, before the server's own options (a configuration file, "--sentinel"). port: the port to
  // take (it throws when it cannot); 0: a free one.
  explicit RedisServer(std::vector<std::string> extra_args = {}, std::vector<std::string> leading_args = {},
                       int port = 0);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  const std::string& Dir() const { return dir_; }

  // Kills the server and waits until it is gone.
  void Stop();
  // Starts it again on the same port; throws when it does not answer within a few seconds.
  void Start();
  bool Running() const { return pid_ > 0; }
  // Stops the process where it stands (SIGSTOP) and lets it go on (SIGCONT): a server that hangs.
  // Its kernel still accepts connections and takes commands; no reply comes until it goes on.
  void Pause();
  void Resume();
  pid_t Pid() const { return pid_; }

 private:
  bool Launch();

  std::vector<std::string> extra_args_;
  std::vector<std::string> leading_args_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// Runs redis-cli against a loopback port with the arguments and returns what it printed (standard
// output); throws when it cannot be run.
std::string RedisCli(int port, const std::vector<std::string>& args);
// Runs a program found on PATH and returns its exit status and standard output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv);

}  // namespace tav::support
