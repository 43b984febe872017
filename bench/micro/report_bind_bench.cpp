// Request binding of a full software inventory (200 applications, about 27 KB of JSON, as agentsim
// sends it) into its record, beside Boost.JSON's DOM parse of the same text alone.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "reports.h"
#include "types/inventory_report.h"

namespace {

// Generates the inventory body and times turning it into a typed record, next to parsing it alone.
// The generator starts from the same seed on each call, so both benchmarks receive the same random
// sequence.
std::string Inventory() {
  std::mt19937_64 rng(1);
  return tav::agentsim::BuildReport({tav::agentsim::ReportKind::kSoftwareAll}, {}, {}, 42, 0, 1714550400, rng)
      .body;
}

void BM_BindSoftwareAll(benchmark::State& state) {
  boost::asio::io_context io;
  tav::http::RawRequest req{boost::beast::http::verb::post, "/software/all", 11};
  req.set(boost::beast::http::field::content_type, "application/json");
  req.body() = Inventory();
  for (auto _ : state) {
    // The context is made anew for each pass, so its construction is timed too. The maximum time
    // point means the deadline is never reached.
    tav::http::RequestContext ctx(req, "127.0.0.1:5000", std::chrono::steady_clock::time_point::max(),
                                  io.get_executor());
    // A fresh record keeps one pass's applications out of the next.
    tav::types::ReportSoftwareAllRequest r;
    auto err = tav::http::Bind(ctx, r);
    benchmark::DoNotOptimize(r.List.data());
    // Checking the count as well as the error catches a bind that succeeds with an incomplete
    // list.
    if (err || r.List.size() != 200) state.SkipWithError("not bound");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(req.body().size()));
}
BENCHMARK(BM_BindSoftwareAll);

void BM_ParseSoftwareAllDomOnly(benchmark::State& state) {
  const std::string body = Inventory();
  for (auto _ : state) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseSoftwareAllDomOnly);

}  // namespace
