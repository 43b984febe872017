#include "debugmode/debug_mode_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#ifdef TAV_DEBUGMODE_HEAP
#include <gperftools/malloc_extension.h>
#endif

#include "core/logger/logger.h"

namespace tav::debugmode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kDefaultProfileSeconds = 30;
// A longer wait would not fit the timer's clock; nobody profiles for more than a year.
constexpr int64_t kMaxProfileSeconds = 365LL * 24 * 3600;
constexpr std::size_t kBodyLimit = 1 << 20;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(http::status status, std::string body, std::string_view content_type) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Error replies end with a line end, as the pprof tools expect them.
Response TextError(http::status status, std::string_view text) {
  return Reply(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

Response Attachment(std::string body, std::string_view name) {
  Response res = Reply(http::status::ok, std::move(body), "application/octet-stream");
  res.set(http::field::content_disposition, "attachment; filename=\"" + std::string(name) + "\"");
  return res;
}

// Go's strconv form of an address text for a system error: lower-case first letter.
std::string SysText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> QueryValue(const boost::urls::url_view& url, std::string_view key) {
  auto params = url.params();
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char kIndexHtml[] = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL bytes</li>
<li><a href="heap?debug=1">heap</a>: a sample of live heap allocations (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER set at process start)</li>
<li><a href="profile?seconds=30">profile</a>: CPU profile; the seconds parameter sets the duration (default 30)</li>
<li><a href="symbol">symbol</a>: address to symbol lookup; POST addresses joined by "+"</li>
<li>trace: execution trace, not supported by this process</li>
</ul>
</body>
</html>
)";

Response Cmdline() {
  std::string args = ReadFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return Reply(http::status::ok, std::move(args), "text/plain; charset=utf-8");
}

Response Heap(const boost::urls::url_view& url) {
#ifdef TAV_DEBUGMODE_HEAP
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  auto debug = QueryValue(url, "debug");
  if (debug && ParseInt(*debug).value_or(0) > 0) {
    return Reply(http::status::ok, std::move(sample), "text/plain; charset=utf-8");
  }
  return Attachment(std::move(sample), "heap");
#else
  // Sanitizer builds cannot link tcmalloc: both replace malloc.
  return TextError(http::status::not_implemented, "heap profile not available in this build");
#endif
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

// Answers pprof's symbol lookups: the addresses come joined by "+" in the POST body (or the query
// of a GET); each one that falls in a known symbol gives a line "0xaddr name".
Response Symbol(const Request& req, const boost::urls::url_view& url) {
  std::string_view input =
      req.method() == http::verb::post ? std::string_view(req.body()) : std::string_view(url.encoded_query());
  std::string out = "num_symbols: 1\n";
  while (!input.empty()) {
    std::size_t plus = input.find('+');
    std::string word(input.substr(0, plus));
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    errno = 0;
    char* end = nullptr;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || errno != 0 || end != word.c_str() + word.size() || pc == 0) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    out += fmt::format("{:#x} {}\n", pc, Demangle(info.dli_sname));
  }
  return Reply(http::status::ok, std::move(out), "text/plain; charset=utf-8");
}

}  // namespace

struct DebugModeServer::Listener {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Below: touched only on the io_context's thread.
  std::set<std::shared_ptr<tcp::socket>> conns;
  bool profiling = false;
  std::shared_ptr<asio::steady_timer> profile_timer;

  void Close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& sock : conns) sock->close(ignored);
    conns.clear();
    if (profile_timer) profile_timer->cancel();
  }

  asio::awaitable<Response> Profile(const boost::urls::url_view& url) {
    int64_t seconds = kDefaultProfileSeconds;
    if (auto text = QueryValue(url, "seconds")) {
      auto n = ParseInt(*text);
      if (n && *n > 0) seconds = std::min(*n, kMaxProfileSeconds);
    }
    if (profiling) {
      co_return TextError(http::status::internal_server_error,
                          "Could not enable CPU profiling: cpu profiling already in use");
    }
    std::error_code fs_ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(fs_ec);
    if (fs_ec) dir = "/tmp";
    std::string path = (dir / "tavservice-cpu-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) {
      co_return TextError(http::status::internal_server_error,
                          fmt::format("Could not enable CPU profiling: {}", std::strerror(errno)));
    }
    ::close(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      std::filesystem::remove(path, fs_ec);
      co_return TextError(http::status::internal_server_error,
                          "Could not enable CPU profiling: cpu profiling already in use");
    }
    profiling = true;
    // The wait is a timer so that the listener keeps answering other requests meanwhile.
    profile_timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::seconds(seconds));
    auto [ec] = co_await profile_timer->async_wait(kAsTuple);
    profile_timer.reset();
    ProfilerStop();
    profiling = false;
    std::string data = ReadFile(path);
    std::filesystem::remove(path, fs_ec);
    if (ec) co_return TextError(http::status::service_unavailable, "profiling stopped");
    co_return Attachment(std::move(data), "profile");
  }

  asio::awaitable<Response> Handle(const Request& req) {
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) co_return TextError(http::status::bad_request, "400 Bad Request");
    boost::urls::url_view url = *parsed;
    std::string path = url.path();
    constexpr std::string_view kPrefix = "/debug/pprof/";
    if (path == "/debug/pprof") {
      Response res = TextError(http::status::moved_permanently, "");
      res.set(http::field::location, kPrefix);
      res.body().clear();
      co_return res;
    }
    if (!path.starts_with(kPrefix)) co_return TextError(http::status::not_found, "404 page not found");
    std::string_view name = std::string_view(path).substr(kPrefix.size());
    if (name.empty()) co_return Reply(http::status::ok, kIndexHtml, "text/html; charset=utf-8");
    if (name == "cmdline") co_return Cmdline();
    if (name == "profile") co_return co_await Profile(url);
    if (name == "heap") co_return Heap(url);
    if (name == "symbol") co_return Symbol(req, url);
    if (name == "trace") {
      // An execution trace is a facility of other run-times; gperftools has nothing like it.
      co_return TextError(http::status::not_implemented, "not supported");
    }
    co_return TextError(http::status::not_found, "Unknown profile");
  }

  asio::awaitable<void> Session(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [rec, rn] = co_await http::async_read(*sock, buffer, parser, kAsTuple);
      if (rec) break;
      Request req = parser.release();
      Response res = co_await Handle(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, kAsTuple);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    conns.erase(sock);
  }

  // Accepts until the acceptor is closed. Running out of descriptors or memory is waited out, as
  // any server would; any other accept failure ends serving with that error.
  asio::awaitable<errors::Error> AcceptLoop(std::string addr) {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      auto [ec] = co_await acceptor.async_accept(*sock, kAsTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return errors::Error();
      if (ec) {
        int e = ec.value();
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR) {
          logger::Errorf("debug mode accept error: {}; retrying in {}ms", ec.message(), backoff.count());
          asio::steady_timer wait(ioc, backoff);
          co_await wait.async_wait(kAsTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        co_return errors::Error::New(fmt::format("accept tcp {}: {}", addr, SysText(ec)));
      }
      backoff = std::chrono::milliseconds(5);
      conns.insert(sock);
      asio::co_spawn(ioc, Session(sock), [](std::exception_ptr ex) {
        if (!ex) return;
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          logger::Errorf("debug mode connection failed: {}", e.what());
        }
      });
    }
  }
};

DebugModeServer::DebugModeServer(std::string addr) : addr_(std::move(addr)) {}

DebugModeServer::~DebugModeServer() { Stop(); }

errors::Error DebugModeServer::Start() {
  auto settle = [this](uint16_t port) {
    std::lock_guard lock(mu_);
    settled_ = true;
    port_ = port;
    cv_.notify_all();
  };
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      settled_ = true;
      cv_.notify_all();
      return {};
    }
  }
  auto fail = [&](std::string text) {
    settle(0);
    return errors::Error::New(fmt::format("listen tcp {}: {}", addr_, text));
  };

  std::size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("address {}: missing port in address", addr_));
  std::string host = addr_.substr(0, colon);
  std::string port = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  auto listener = std::make_shared<Listener>();
  boost::system::error_code ec;
  tcp::resolver resolver(listener->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return fail(fmt::format("lookup {}: {}", addr_, ec ? SysText(ec) : "no address"));
  tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(fmt::format("socket: {}", SysText(ec)));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(fmt::format("bind: {}", SysText(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", SysText(ec)));

  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      settled_ = true;
      cv_.notify_all();
      return {};
    }
    server_ = listener;
    settled_ = true;
    port_ = acceptor.local_endpoint(ec).port();
    cv_.notify_all();
  }

  errors::Error serve_err;
  asio::co_spawn(listener->ioc, listener->AcceptLoop(addr_),
                 [&serve_err, &listener, addr = addr_](std::exception_ptr ex, errors::Error err) {
                   if (ex) {
                     try {
                       std::rethrow_exception(ex);
                     } catch (const std::exception& e) {
                       err = errors::Error::New(fmt::format("serve {}: {}", addr, e.what()));
                     }
                   }
                   serve_err = err;
                   // Serving has ended for good: drop the connections still open.
                   listener->Close();
                 });
  listener->ioc.run();

  // Stop may have cut a CPU profile short while its reply was pending.
  if (listener->profiling) {
    ProfilerStop();
    listener->profiling = false;
  }
  {
    std::lock_guard lock(mu_);
    server_.reset();
  }
  return serve_err;
}

void DebugModeServer::Stop() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    settled_ = true;
    port_ = 0;
    cv_.notify_all();
    listener = server_;
  }
  if (!listener) return;
  std::weak_ptr<Listener> weak = listener;
  asio::post(listener->ioc, [weak] {
    if (auto l = weak.lock()) l->Close();
  });
}

uint16_t DebugModeServer::WaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return settled_; });
  return port_;
}

}  // namespace tav::debugmode
