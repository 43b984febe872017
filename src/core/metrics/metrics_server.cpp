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
  explicit MetricsService(std::string path) : path_(std::move(path)) {}

  boost::asio::awaitable<Response> Handle(const Request& req) override { co_return Answer(req); }

 private:
  Response Answer(const Request& req) const {
    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != path_) {
      if (target == "/") {
        return Reply(bhttp::status::ok, "<html><body><a href=\"" + path_ + "\">metrics</a></body></html>\n",
                     "text/html; charset=utf-8");
      }
      return Reply(bhttp::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    }
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
      Response res = Reply(bhttp::status::method_not_allowed, "405 method not allowed\n", "text/plain; charset=utf-8");
      res.set(bhttp::field::allow, "GET, HEAD");
      return res;
    }
    return Reply(bhttp::status::ok, Registry::Default().Expose(), kTextFormat);
  }

  std::string path_;
};

}  // namespace

MetricsServer::MetricsServer(std::string addr, std::string path)
    : listener_("metrics listener", std::move(addr), kBodyLimit, std::make_shared<MetricsService>(std::move(path))) {}

}  // namespace tav::metrics
