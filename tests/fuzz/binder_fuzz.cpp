// The request binder behind the server's own parser: any bytes a client sends, parsed with the
// server's limits, then bound into a record with fields from every source; a refusal is an error
// with a reason, never a crash.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "bound_record.h"
#include "core/http/request_context.h"
#include "fuzz_check.h"

namespace {

namespace bhttp = boost::beast::http;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 << 10);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec == bhttp::error::need_more && parser.is_header_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  tav::http::RawRequest raw = parser.release();
  const std::string target(raw.target());
  tav::http::RequestContext ctx(std::move(raw), "127.0.0.1:1", tav::opctx::kNoDeadline, tav::fuzz::Io().get_executor());
  // The last path segment plays the route's ":devsn".
  const std::string path = target.substr(0, target.find('?'));
  ctx.SetRoute(path, {{"devsn", path.substr(path.rfind('/') + 1)}});

  tav::fuzz::BoundRecord rec;
  if (auto err = tav::http::Bind(ctx, rec)) {
    FUZZ_CHECK(!err.Text().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(rec.Count >= 0 && rec.Count <= 1000, "count outside its range: %lld", static_cast<long long>(rec.Count));
  FUZZ_CHECK(rec.Kind == "x" || rec.Kind == "y", "kind outside its options");
  FUZZ_CHECK(rec.Mode.empty() || rec.Mode == "a" || rec.Mode == "b" || rec.Mode == "c", "mode outside its options");
  return 0;
}
