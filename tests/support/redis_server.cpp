/*
 * Starts, stops and probes redis-server child processes, and runs command-line tools to collect
 * their output. The constructor picks a port and calls Launch, which forks the server and polls
 * until it answers a PING or exits; Start goes through the same Launch with the port already
 * chosen. The field pid_ holds the state the other methods go by: positive while there is a child
 * to signal and reap, -1 otherwise. RedisCli is a thin layer over RunProgram, which blocks until
 * the program has ended.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/wait_until.h"

namespace tav::support {

namespace {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server reads commands: any RESP answer to PING will do (NOAUTH included).
bool Answers(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  // A paused or stuck server still accepts the connection, so without this limit of one second the
  // read below could block the polling for good.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const char ping[] = "PING\r\n";
  bool ok = false;
  if (::write(fd, ping, sizeof ping - 1) == static_cast<ssize_t>(sizeof ping - 1)) {
    char c = 0;
    // The first byte is enough: '+' begins a simple reply such as +PONG, '-' an error.
    ok = ::read(fd, &c, 1) == 1 && (c == '+' || c == '-');
  }
  ::close(fd);
  return ok;
}

// Resolved before fork: the child of a threaded process may only make async-signal-safe calls.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Walks the colon-separated folders. With "/a:/b" the first round tries /a and moves start to 3,
  // the second tries /b and moves it to 6, past the size of 5, which ends the loop.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  throw std::runtime_error(name + " not found on PATH");
}

std::string ServerBinary() { return FindProgram("redis-server"); }

}  // namespace

std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv_in) {
  // execv wants mutable char pointers, hence the copy. The pointers in argv point into these
  // strings, so args must not change after they are taken.
  std::vector<std::string> args = argv_in;
  const std::string binary = FindProgram(args.at(0));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, the read below sees end of file once the child side has
  // closed its own.
  std::string text;
  char buf[4096];
  // Drain the pipe before waiting for the child: one that prints more than the pipe holds would
  // block on its write and never exit.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 also stands for a failed execv in the child; -1 means that a signal ended the program.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The exit status is dropped, so callers have to judge success by the text.
std::string RedisCli(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv).second;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then tells which port it took. Closing the socket
  // gives the port up again, so nothing reserves it for the caller.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer(std::vector<std::string> extra_args, std::vector<std::string> leading_args, int port)
    : extra_args_(std::move(extra_args)), leading_args_(std::move(leading_args)) {
  std::string templ = (std::filesystem::temp_directory_path() / "tav-redis-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  dir_ = templ;
  // Another process may take the port between the probe and the start: try a few.
  for (int attempt = 0; attempt < (port == 0 ? 5 : 1); ++attempt) {
    // A port the caller named gets one attempt, while a free one is probed afresh on each of up to
    // five.
    port_ = port == 0 ? FreeLoopbackPort() : port;
    if (Launch()) return;
  }
  // The destructor does not run when a constructor throws, so the folder has to go here.
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void RedisServer::Stop() {
  // More than a shortcut: kill with a pid of -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);  // a paused server ends too
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::Pause() {
  // pid_ stays set, so Running() still says true for a paused server and Start() does nothing to
  // it; only Resume() lets it go on.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::Start() {
  if (pid_ > 0) return;
  // The port was just released by the killed server; give the kernel a few tries.
  if (!WaitUntil([this] { return Launch(); }, std::chrono::seconds(1), "redis-server to restart",
                 std::chrono::milliseconds(200))) {
    throw std::runtime_error("redis-server did not restart");
  }
}

bool RedisServer::Launch() {
  std::vector<std::string> args{"redis-server"};
  args.insert(args.end(), leading_args_.begin(), leading_args_.end());
  // Not daemonizing keeps the server a direct child, so the pid from fork is the one to signal and
  // to wait for.
  std::vector<std::string> own{
      "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_,        "--save",
      "",       "--appendonly",        "no",     "--daemonize", "no",    "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), own.begin(), own.end());
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string binary = ServerBinary();

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The server must not outlive a test binary that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  bool exited = false;
  auto up = [&] {
    int status = 0;
    // WNOHANG returns 0 while the child lives. Noticing its exit here ends the wait at once
    // instead of after the full ten seconds, and also reaps the child.
    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;  // port taken, bad argument, ...
    return exited || Answers(port_);
  };
  if (WaitUntil(up, std::chrono::seconds(10), "redis-server to answer", std::chrono::milliseconds(20)) &&
      !exited) {
    return true;
  }
  // An exited child is already reaped and its pid may be reused, so it is only forgotten; one that
  // runs but never answered must still be killed.
  if (exited) {
    pid_ = -1;
  } else {
    Stop();
  }
  return false;
}

}  // namespace tav::support
