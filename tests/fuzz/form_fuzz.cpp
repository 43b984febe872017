// Form values: an url-encoded body and a query string (the input's first line), bound into a record;
// any encoding is read or refused with an error, never a crash, and what is bound keeps to its
// annotations.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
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
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view query = eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);

  tav::http::RawRequest raw{bhttp::verb::post, "/monit/server/t1?" + std::string(query), 11};
  raw.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  raw.body() = std::string(body);
  raw.prepare_payload();
  tav::http::RequestContext ctx(std::move(raw), "127.0.0.1:1", tav::opctx::kNoDeadline, tav::fuzz::Io().get_executor());
  ctx.SetRoute("/monit/server/t1", {{"devsn", "t1"}});

  tav::fuzz::BoundRecord rec;
  if (auto err = tav::http::Bind(ctx, rec)) {
    FUZZ_CHECK(!err.Text().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(rec.Count >= 0 && rec.Count <= 1000, "count outside its range");
  FUZZ_CHECK(rec.Ratio == 0 || (rec.Ratio > 0 && rec.Ratio <= 1), "ratio outside its range");
  FUZZ_CHECK(rec.Mode.empty() || rec.Mode == "a" || rec.Mode == "b" || rec.Mode == "c", "mode outside its options");
  return 0;
}
