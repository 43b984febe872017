#include "core/http/request_context.h"

#include <atomic>
#include <random>

namespace tav::http {
namespace {

// Identifiers only need to be unique and unpredictable enough to tell requests apart in the logs:
// a random seed stepped through splitmix64, lock-free for every serving thread.
uint64_t NextRandom() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t z = seed + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string RequestContext::NewTraceId() {
  std::string id;
  id.reserve(32);
  AppendHex(id, NextRandom());
  AppendHex(id, NextRandom());
  return id;
}

std::string RequestContext::NewSpanId() {
  std::string id;
  id.reserve(16);
  AppendHex(id, NextRandom());
  return id;
}

RequestContext::RequestContext(RawRequest raw, std::string peer, Clock::time_point deadline,
                               boost::asio::any_io_executor executor)
    : raw_(std::move(raw)),
      peer_(std::move(peer)),
      deadline_(deadline),
      executor_(std::move(executor)),
      trace_id_(NewTraceId()),
      span_id_(NewSpanId()),
      logger_(trace_id_, span_id_) {}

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
