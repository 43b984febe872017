/*
 * Serves the pprof endpoints over HTTP: Handle parses the target, and the last part of the path
 * picks the function that builds the reply. Profile is the one that waits: it starts gperftools'
 * process-wide CPU profiler, sleeps on a timer and then sends the file the profiler wrote.
 * profiling_ and profile_timer_ tie that wait to shutdown: Close cancels the timer so the wait
 * ends early, and Ended stops the profiler if the coroutine did not get to do so. Neither member
 * has a lock, because the service is called on one thread.
 */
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
namespace bhttp = beast::http;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a cancelled
// wait in Profile still goes on to its clean-up.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kDefaultProfileSeconds = 30;
// A longer wait would not fit the timer's clock; nobody profiles for more than a year.
constexpr int64_t kMaxProfileSeconds = 365LL * 24 * 3600;
constexpr std::size_t kBodyLimit = 1 << 20;

using Request = http::OperatorListener::Request;
using Response = http::OperatorListener::Response;

Response Reply(bhttp::status status, std::string body, std::string_view content_type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, content_type);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Error replies end with a line end, as the pprof tools expect them.
Response TextError(bhttp::status status, std::string_view text) {
  return Reply(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

Response Attachment(std::string body, std::string_view name) {
  Response res = Reply(bhttp::status::ok, std::move(body), "application/octet-stream");
  res.set(bhttp::field::content_disposition, "attachment; filename=\"" + std::string(name) + "\"");
  return res;
}

// The whole text must be one decimal number: "30s" stops ptr before the end and gives nothing, as
// do an empty text, a leading '+' and a value that overflows int64_t.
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

// A file that cannot be opened gives an empty string. Reading to the end of the stream, not by
// file size, matters for /proc files, which report a size of 0.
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
  // The kernel ends each argument with a NUL; dropping the last one leaves them as separators
  // only.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return Reply(bhttp::status::ok, std::move(args), "text/plain; charset=utf-8");
}

Response Heap(const boost::urls::url_view& url) {
#ifdef TAV_DEBUGMODE_HEAP
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  auto debug = QueryValue(url, "debug");
  if (debug && ParseInt(*debug).value_or(0) > 0) {
    return Reply(bhttp::status::ok, std::move(sample), "text/plain; charset=utf-8");
  }
  return Attachment(std::move(sample), "heap");
#else
  // Sanitizer builds cannot link tcmalloc: both replace malloc.
  return TextError(bhttp::status::not_implemented, "heap profile not available in this build");
#endif
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  // __cxa_demangle allocates its result with malloc, so the caller must free it.
  std::free(out);
  return text;
}

// Answers pprof's symbol lookups: the addresses come joined by "+" in the POST body (or the query
// of a GET); each one that falls in a known symbol gives a line "0xaddr name".
Response Symbol(const Request& req, const boost::urls::url_view& url) {
  // The query is taken in its encoded form, so each '+' is still there to split on.
  std::string_view input =
      req.method() == bhttp::verb::post ? std::string_view(req.body()) : std::string_view(url.encoded_query());
  // pprof only looks at whether this number is zero: non-zero says that symbol lookup works here,
  // not how many names follow.
  std::string out = "num_symbols: 1\n";
  while (!input.empty()) {
    std::size_t plus = input.find('+');
    std::string word(input.substr(0, plus));
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would spoil this word.
    errno = 0;
    char* end = nullptr;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // A bad word is skipped without failing the rest. Base 0 goes by the prefix, so "0x1f" and
    // "31" both read as 31, while "0x1g" leaves end short and is dropped.
    if (word.empty() || errno != 0 || end != word.c_str() + word.size() || pc == 0) continue;
    Dl_info info{};
    // dladdr also succeeds when it finds the loaded object but no matching symbol; dli_sname is
    // null then.
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    out += fmt::format("{:#x} {}\n", pc, Demangle(info.dli_sname));
  }
  return Reply(bhttp::status::ok, std::move(out), "text/plain; charset=utf-8");
}

// The pprof endpoints. Handle, Close and Ended are called on the listener's one thread.
class PprofService final : public http::OperatorListener::Service {
 public:
  asio::awaitable<Response> Handle(const Request& req) override {
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) co_return TextError(bhttp::status::bad_request, "400 Bad Request");
    // A view into the request's target, not a copy, so it is valid only while req lives.
    boost::urls::url_view url = *parsed;
    std::string path = url.path();
    constexpr std::string_view kPrefix = "/debug/pprof/";
    // Without the trailing slash the index's relative links would resolve one level too high,
    // "heap" to /debug/heap, so the client is redirected.
    if (path == "/debug/pprof") {
      Response res = TextError(bhttp::status::moved_permanently, "");
      res.set(bhttp::field::location, kPrefix);
      res.body().clear();
      co_return res;
    }
    if (!path.starts_with(kPrefix)) co_return TextError(bhttp::status::not_found, "404 page not found");
    std::string_view name = std::string_view(path).substr(kPrefix.size());
    if (name.empty()) co_return Reply(bhttp::status::ok, kIndexHtml, "text/html; charset=utf-8");
    if (name == "cmdline") co_return Cmdline();
    if (name == "profile") co_return co_await Profile(url);
    if (name == "heap") co_return Heap(url);
    if (name == "symbol") co_return Symbol(req, url);
    if (name == "trace") {
      // An execution trace is a facility of other run-times; gperftools has nothing like it.
      co_return TextError(bhttp::status::not_implemented, "not supported");
    }
    co_return TextError(bhttp::status::not_found, "Unknown profile");
  }

  void Close() override {
    // Ends a pending wait in Profile with an error; the coroutine then stops the profiler, removes
    // its file and answers 503. With no wait pending the pointer is null.
    if (profile_timer_) profile_timer_->cancel();
  }

  // Stop may have cut a CPU profile short while its reply was pending.
  void Ended() override {
    // Still set only if Profile did not resume after its wait; without this the process-wide
    // profiler would run on after the service has ended.
    if (profiling_) {
      ProfilerStop();
      profiling_ = false;
    }
  }

 private:
  asio::awaitable<Response> Profile(const boost::urls::url_view& url) {
    int64_t seconds = kDefaultProfileSeconds;
    if (auto text = QueryValue(url, "seconds")) {
      auto n = ParseInt(*text);
      // Missing, unreadable, zero and negative values keep the default of 30 seconds.
      if (n && *n > 0) seconds = std::min(*n, kMaxProfileSeconds);
    }
    // Nothing suspends between this check and setting profiling_ below, so two requests on the one
    // thread cannot both pass it.
    if (profiling_) {
      co_return TextError(bhttp::status::internal_server_error,
                          "Could not enable CPU profiling: cpu profiling already in use");
    }
    std::error_code fs_ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(fs_ec);
    if (fs_ec) dir = "/tmp";
    std::string path = (dir / "tavservice-cpu-XXXXXX").string();
    // mkstemp replaces the X's in place and creates the file, which reserves a unique name.
    // ProfilerStart opens the path itself, so the descriptor is not needed.
    int fd = mkstemp(path.data());
    if (fd < 0) {
      co_return TextError(bhttp::status::internal_server_error,
                          fmt::format("Could not enable CPU profiling: {}", std::strerror(errno)));
    }
    ::close(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      std::filesystem::remove(path, fs_ec);
      co_return TextError(bhttp::status::internal_server_error,
                          "Could not enable CPU profiling: cpu profiling already in use");
    }
    profiling_ = true;
    // The wait is a timer so that the listener keeps answering other requests meanwhile.
    profile_timer_ =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    auto [ec] = co_await profile_timer_->async_wait(kAsTuple);
    profile_timer_.reset();
    // Must come before ReadFile: the profiler writes out its remaining data when it stops. ec is
    // looked at only after the clean-up, so a cancelled wait gets the same clean-up as a full one.
    ProfilerStop();
    profiling_ = false;
    std::string data = ReadFile(path);
    std::filesystem::remove(path, fs_ec);
    if (ec) co_return TextError(bhttp::status::service_unavailable, "profiling stopped");
    co_return Attachment(std::move(data), "profile");
  }

  bool profiling_ = false;
  std::shared_ptr<asio::steady_timer> profile_timer_;
};

}  // namespace

DebugModeServer::DebugModeServer(std::string addr)
    : listener_("debug mode", std::move(addr), kBodyLimit, std::make_shared<PprofService>()) {}

}  // namespace tav::debugmode
