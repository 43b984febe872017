// Request binding of a heartbeat form: one "data" field holding about 4 KiB of JSON, sent
// url-encoded as the agents do.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "core/http/binder.h"

namespace {

// Measures tav::http::Bind filling a one-field form from a url-encoded POST body. The body is made
// once, from PacketText through PercentEncode, and each iteration binds it into a fresh context
// and form. The static binding ties the "data" key to Data and is built once, on first use.
struct HeartbeatForm {
  std::string Data;
  static const tav::http::Binding<HeartbeatForm>& Fields() {
    static const auto b = tav::http::Binding<HeartbeatForm>().Form("data", &HeartbeatForm::Data);
    return b;
  }
};

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up stay non-negative for isalnum and the table index; '{' is
  // 0x7B and becomes %7B.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string PacketText() {
  std::string json = R"({"RegisterInfo":{"Serial":"S1","RegisterCode":"RC-0001","Devsn":"host-1"},"SysInfo":{)";
  for (int i = 0; json.size() < 4000; ++i) json += "\"Metric" + std::to_string(i) + "\":" + std::to_string(i * 1.5) + ",";
  // The loop leaves a trailing comma, so one more field must follow before both objects are
  // closed.
  json += R"("IP":"10.0.0.7"}})";
  return json;
}

void BM_BindHeartbeatForm(benchmark::State& state) {
  boost::asio::io_context io;
  tav::http::RawRequest req{boost::beast::http::verb::post, "/monit/server/RC-0001", 11};
  req.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "data=" + PercentEncode(PacketText());
  for (auto _ : state) {
    tav::http::RequestContext ctx(req, "127.0.0.1:5000", std::chrono::steady_clock::time_point::max(),
                                  io.get_executor());
    HeartbeatForm form;
    auto err = tav::http::Bind(ctx, form);
    benchmark::DoNotOptimize(form.Data.data());
    if (err) state.SkipWithError(err.Text().c_str());
  }
  // Counts the encoded body, which is longer than the JSON since each quote takes three bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(req.body().size()));
}
BENCHMARK(BM_BindHeartbeatForm);

}  // namespace
