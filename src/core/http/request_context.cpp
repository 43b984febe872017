/*
 * Gives handlers access to one request: views into the raw message, the path parameters, and the
 * body either as a parsed multipart form or as a stream. The views and the form's data point into
 * raw_, so they are valid only while the context lives. A streamed body is wrapped in TimedBody,
 * which moves the request's deadline as reading starts and ends.
 */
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

// A header sent with an empty value looks the same as an absent one.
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
  // Checked before the cached form, so once a stream is set this fails in any case.
  if (stream_) return errors::Fail("multipart: the body is read as a stream");
  // The outcome is stored even when it is an error, so a bad body is parsed once and later calls
  // return the same error.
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

// The streamed body as the handler sees it: the request's deadline is lifted at the first read and
// given back, whole, once the body has ended or failed.
class RequestContext::TimedBody : public BodyStream {
 public:
  TimedBody(RequestContext& ctx, std::shared_ptr<BodyStream> body, Clock::duration timeout)
      : ctx_(ctx), body_(std::move(body)), timeout_(timeout) {}

  boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    // ended_ keeps a read after the end from lifting the deadline a second time.
    if (!reading_ && !ended_) {
      reading_ = true;
      Move(opctx::kNoDeadline);
    }
    auto n = co_await body_->Read(out);
    // A count of 0 means the end only if there was room to read into; an empty out proves nothing.
    if (reading_ && (!n || (*n == 0 && !out.empty()))) {
      reading_ = false;
      ended_ = true;
      // With a time-out of 30 s and a body that ends 90 s after the start, the new deadline is at
      // 120 s. A time-out of zero or less means none.
      Move(timeout_ > Clock::duration::zero() ? Clock::now() + timeout_ : opctx::kNoDeadline);
    }
    co_return n;
  }
  bool Complete() const override { return body_->Complete(); }

 private:
  // The new deadline is set before the callback runs, so the callback already sees it.
  void Move(Clock::time_point d) {
    ctx_.SetDeadline(d);
    if (ctx_.deadline_moved_) ctx_.deadline_moved_();
  }

  // The context owns this object through stream_, so the reference stays valid.
  RequestContext& ctx_;
  std::shared_ptr<BodyStream> body_;
  const Clock::duration timeout_;
  bool reading_ = false;
  bool ended_ = false;
};

void RequestContext::SetStream(std::shared_ptr<BodyStream> body, Clock::duration timeout) {
  stream_ = std::make_shared<TimedBody>(*this, std::move(body), timeout);
}

BodyStream* RequestContext::Stream() { return stream_.get(); }

}  // namespace tav::http
