/*
 * Answers operator requests for the metrics text and the health probes. The listener hands a
 * request to the service's Handle, which routes by path first, then checks the method, and only
 * then reads the registry or awaits a probe. The metrics path and the probe pointer are set at
 * construction and only read afterwards.
 */
#include "core/metrics/metrics_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "core/metrics/registry.h"

namespace tav::metrics {

namespace bhttp = boost::beast::http;

namespace {

using Request = http::OperatorListener::Request;
using Response = http::OperatorListener::Response;

constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::size_t kBodyLimit = 64 * 1024;

Response Reply(bhttp::status status, std::string body, std::string_view type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

class MetricsService final : public http::OperatorListener::Service {
 public:
  MetricsService(std::string path, std::shared_ptr<HealthProbes> probes)
      : path_(std::move(path)), probes_(std::move(probes)) {}

  boost::asio::awaitable<Response> Handle(const Request& req) override {
    std::string_view target = req.target();
    // The query is cut off before matching, so "/metrics?x=1" is served as "/metrics".
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    // Without a probe object the two probe paths fall through to the 404; with one they win over a
    // metrics path of the same name.
    const bool probe = probes_ && (target == kLive || target == kReady);
    if (target != path_ && !probe) {
      if (target == "/") {
        co_return Reply(bhttp::status::ok,
                        "<html><body><a href=\"" + path_ + "\">metrics</a></body></html>\n",
                        "text/html; charset=utf-8");
      }
      co_return Reply(bhttp::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    }
    // Comes after the path check, so a POST to an unknown path gets 404, not 405, and the page at
    // "/" answers whatever the method.
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
      Response res = Reply(bhttp::status::method_not_allowed, "405 method not allowed\n", "text/plain; charset=utf-8");
      // HTTP requires a 405 to name the methods the path accepts.
      res.set(bhttp::field::allow, "GET, HEAD");
      co_return res;
    }
    if (!probe) co_return Reply(bhttp::status::ok, Registry::Default().Expose(), kTextFormat);
    ProbeAnswer answer;
    if (target == kLive) {
      answer = co_await probes_->Live();
    } else {
      answer = co_await probes_->Ready();
    }
    Response res = Reply(static_cast<bhttp::status>(answer.status), answer.body, "application/json");
    // A probe's answer is of its moment.
    res.set(bhttp::field::cache_control, "no-store");
    co_return res;
  }

 private:
  static constexpr std::string_view kLive = "/livez";
  static constexpr std::string_view kReady = "/readyz";

  std::string path_;
  std::shared_ptr<HealthProbes> probes_;
};

}  // namespace

MetricsServer::MetricsServer(std::string addr, std::string path, std::shared_ptr<HealthProbes> probes)
    : listener_("metrics listener", std::move(addr), kBodyLimit,
                std::make_shared<MetricsService>(std::move(path), std::move(probes))) {}

}  // namespace tav::metrics
