/*
 * Runs a child program with its two output streams captured in memory, and sends it HTTP requests
 * over loopback, each on a fresh connection. The constructor's reader thread and the callers of
 * Stderr and Stdout drain the same pipes through ReadAvailable, so mu_ guards err_ and out_. Reap
 * records the end of the child in exit_ and is reached only through WaitForStderr and Wait; exit_
 * has no lock and belongs to the test's thread. The free functions supply the port, folder and
 * YAML text that are needed before a start.
 */
#include "support/e2e_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/wait_until.h"

namespace tav::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}

std::string BinaryPath() { return Env("TAV_BINARY_DIR", ".") + "/src/tavservice"; }

std::string TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; the return
  // copies it into a string before the array goes.
  char tmpl[] = "/tmp/tav-e2e-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  return d;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

int FreePort() {
  asio::io_context io;
  // Port 0 makes the kernel pick an unused port. The acceptor gives it up on return, so that the
  // process under test can bind it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// args[0] must be the path of the program: execv does not search PATH.
Process::Process(std::vector<std::string> args, std::string cwd) {
  int err_pipe[2], out_pipe[2];
  if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    close(err_pipe[0]);
    close(out_pipe[0]);
    // A failed chdir or execv shows up as exit status 127. _exit leaves the exit handlers and
    // stdio buffers copied from the test program alone.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report end of file after the child
  // has gone.
  close(err_pipe[1]);
  close(out_pipe[1]);
  err_fd_ = err_pipe[0];
  out_fd_ = out_pipe[0];
  // ReadAvailable reads until a pipe is empty while holding mu_; on a blocking descriptor it would
  // hang there and keep the lock.
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  reader_ = std::thread([this] { ReadPipes(); });
}

Process::~Process() {
  // Once Reap has collected the child, its pid may belong to another process, so it must not be
  // signalled.
  if (!exit_.exited && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  stop_ = true;
  // The reader uses both descriptors, so it is joined before they are closed.
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void Process::ReadPipes() {
  while (!stop_) {
    pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    // The 50 ms limit bounds how long a quiet child delays the check of stop_. The wait is outside
    // the lock, so Stderr and Stdout need not sit it out.
    poll(fds, 2, 50);
    std::lock_guard lock(mu_);
    if (ReadAvailable()) break;
  }
}

bool Process::ReadAvailable() {
  char buf[65536];
  // Counted afresh on each call: a closed pipe gives 0 on every read, while an empty open one
  // gives -1 and is not counted.
  int closed = 0;
  for (int i = 0; i < 2; ++i) {
    const int fd = i == 0 ? err_fd_ : out_fd_;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) ++closed;  // the writer closed it
      if (n <= 0) break;
      (i == 0 ? err_ : out_).append(buf, static_cast<size_t>(n));
    }
  }
  return closed == 2;
}

void Process::Reap() {
  int st = 0;
  // WNOHANG returns 0 while the child runs. A child can be collected only once, hence the check of
  // exited first.
  if (exit_.exited || waitpid(pid_, &st, WNOHANG) != pid_) return;
  exit_.exited = true;
  // An exit code of 3 stays 3; death by SIGKILL (9) becomes 128 + 9 = 137.
  exit_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Whatever the process wrote is in the pipes by now: read it all before anyone looks.
  std::lock_guard lock(mu_);
  ReadAvailable();
}

// The end of the process also ends the wait, so the text is looked for once more afterwards: a
// process that died without writing it gives false.
bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto has = [&] { return Stderr().find(text) != std::string::npos; };
  return support::WaitUntil(
      [&] {
        Reap();
        return exit_.exited || has();
      },
      timeout, "\"" + text + "\" on standard error", std::chrono::milliseconds(20)) &&
         has();
}

// After a time-out the result has exited false and status -1, and Wait may be called again. Once
// the process has ended, further calls return the same status.
Exit Process::Wait(std::chrono::milliseconds timeout) {
  (void)support::WaitUntil(
      [&] {
        Reap();
        return exit_.exited;
      },
      timeout, "the process to end", std::chrono::milliseconds(10));
  return exit_;
}

void Process::Signal(int sig) {
  if (!exit_.exited) kill(pid_, sig);
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  ReadAvailable();
  return err_;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  ReadAvailable();
  return out_;
}

HttpReply Http(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers) {
  HttpReply out;
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes. A longer body makes the read throw, which the caller sees as
    // status 0.
    parser.body_limit(64 << 20);
    http::read(sock, buf, parser);
    auto& res = parser.get();
    out.status = res.result_int();
    for (auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header that comes more than once keeps its last value.
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  } catch (const std::exception&) {
    out.status = 0;
  }
  return out;
}

HttpReply HttpWhenUp(int port, const std::string& target, std::chrono::milliseconds timeout) {
  HttpReply r;
  (void)support::WaitUntil(
      [&] {
        r = Http(port, "GET", target);
        // Any status ends the wait, a 500 as well; only a failed exchange is tried again.
        return r.status != 0;
      },
      timeout, "an answer on port " + std::to_string(port), std::chrono::milliseconds(50));
  return r;
}

std::string BaseConfig(int port, const std::string& redis_addr, const std::string& extra) {
  std::string mysql_host = Env("TAV_TEST_MYSQL_HOST", "127.0.0.1");
  std::string mysql_port = Env("TAV_TEST_MYSQL_PORT", "13306");
  std::string mysql_user = Env("TAV_TEST_MYSQL_USER", "tav");
  std::string mysql_pass = Env("TAV_TEST_MYSQL_PASSWORD", "tav");
  std::string mysql_db = Env("TAV_TEST_MYSQL_DB", "tav");
  return "Name: tavservice\n"
         "Host: 127.0.0.1\n"
         "Port: " +
         std::to_string(port) +
         "\n"
         "Log:\n  Mode: console\n  Level: info\n"
         "Redis:\n  Host: " +
         redis_addr +
         "\n  Timeout: 2s\n"
         "ManagementRpc:\n  Endpoints: [127.0.0.1:1]\n  NonBlock: true\n"
         "MonitorRpc:\n  Endpoints: [127.0.0.1:1]\n  NonBlock: true\n"
         "database-config:\n"
         "  host: " +
         mysql_host + "\n  port: " + mysql_port + "\n  database: " + mysql_db +
         "\n  username: " + mysql_user + "\n  password: " + mysql_pass + "\n  timeout: 3s\n" + extra;
}

}  // namespace tav::e2e
