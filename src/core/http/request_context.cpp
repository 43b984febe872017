#include "core/http/request_context.h"

namespace tav::http {
RequestContext::RequestContext(RawRequest raw, std::string peer, Clock::time_point deadline,
                               boost::asio::any_io_executor executor)
    : opctx::Context(deadline, logger::Logger(opctx::NewTraceId(), opctx::NewSpanId())),
      raw_(std::move(raw)),
      peer_(std::move(peer)),
      executor_(std::move(executor)) {}

std::string_view RequestContext::Method() const {
  auto m = raw_.method_string();
  return {m.data(), m.size()};
}

std::string_view RequestContext::Target() const {
  auto t = raw_.target();
  return {t.data(), t.size()};
}

std::string_view RequestContext::Header(std::string_view name) const {
  auto it = raw_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw_.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

errors::Result<const MultipartForm*> RequestContext::Multipart() {
  if (!multipart_) {
    auto boundary = MultipartBoundary(Header("Content-Type"));
    if (!boundary) {
      multipart_.emplace(errors::Fail(boundary.error()));
    } else {
      multipart_.emplace(ParseMultipart(raw_.body(), *boundary));
    }
  }
  if (!*multipart_) return errors::Fail(multipart_->error());
  return &**multipart_;
}

}  // namespace tav::http
