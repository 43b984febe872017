// The JSON writer on a heartbeat-sized reply: about forty members, nested records, a list of
// tokens and a pass-through object decoded from the management service's command data.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/json/writer.h"

namespace {

// Times writing JSON text straight into a string, first as a whole reply and then as string
// escaping and float formatting alone. WriteReply drives one Writer through the reply and takes
// its pass-through object from CommandData(), which parses it once and keeps it. The three
// benchmarks share a pattern: one output string lives across iterations and is cleared before each
// pass, so later passes can reuse its capacity.
const boost::json::value& CommandData() {
  static const boost::json::value v = boost::json::parse(
      R"({"url":"http://repo.example/agent-2.4.1.rpm","md5":"9b2f0c7d1e","size":18874368,"force":true,)"
      R"("args":["--quiet","--no-restart"],"window":{"start":"02:00","end":"05:00","jitter":0.25}})");
  return v;
}

void WriteReply(std::string& out) {
  tav::json::Writer w(out);
  // Member takes a key and its value together, while Key leaves the value to the call that
  // follows, here Value. The root object opened here stays open until the last EndObject of the
  // function.
  w.BeginObject().Member("Doit", "upgrade").Key("Data").Value(CommandData()).Member("Key", "cmd-7f3a9");
  w.Member("VantorNtpAddress", "ntp.example.local");
  w.Key("configs").BeginObject();
  w.Member("localUserEnabled", "enabled").Member("region", "east").Member("regionId", "r-12");
  w.Member("policyversion", "20240101-17").Member("softwareUpdated", "2024-01-01 08:00:00");
  // The braces make the argument an int64_t instead of a plain int literal.
  w.Member("flushInterval", int64_t{30});
  w.Member("validTokens", std::vector<std::string>{"1700000000.5", "1700000300", "1700000600.25"});
  w.Member("agentJsonVersion", "v3").Member("usbApprovalPermission", int64_t{1});
  w.EndObject();
  w.Key("Threshold").BeginObject();
  for (const char* k : {"cpu", "memory", "disk"}) {
    w.Key(k).BeginObject().Member("low", 50.5f).Member("medium", 70.0f).Member("high", 90.25f).EndObject();
  }
  w.Member("times", 3.0f);
  w.Key("switches").BeginObject().Member("cpu_status", "on").Member("mem_status", "on");
  w.Member("disk_status", "off").Member("exchange_status", "off").EndObject();
  w.EndObject();
  w.Key("UpdateList").BeginObject().Member("Processes", std::vector<std::string>{"sshd", "cron"}).EndObject();
  w.Key("Messages").BeginArray();
  for (int i = 0; i < 3; ++i) {
    // The loop digit completes the last group of the uuid, ending in 0, 1 or 2. It keeps the usual
    // length only while i is a single digit.
    w.BeginObject().Member("type", "user_message").Member("uuid", "a1b2c3d4-0000-4000-8000-00000000000" + std::to_string(i));
    w.Member("message", "Maintenance tonight <22:00> & tomorrow").EndObject();
  }
  w.EndArray();
  w.Key("extended_info").BeginObject();
  // These nineteen members share one value, so they differ only in their keys.
  for (const char* k : {"user_full_name", "user_enabled_status", "user_zel_unique_id", "user_employed",
                        "user_employed_time", "user_area_name", "user_area_id", "user_origin", "user_tel",
                        "user_job_id", "user_email", "user_group_name", "user_group_id", "host_area_name",
                        "host_area_id", "host_group_name", "host_group_id", "host_zel_registry_status",
                        "host_enabled_status"}) {
    w.Member(k, "value of the field");
  }
  // The first call closes extended_info, the second the root object.
  w.EndObject().EndObject();
}

void BM_HeartbeatReply(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    WriteReply(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same text, so the size left by the last one stands for each.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_HeartbeatReply);

void BM_EscapeText(benchmark::State& state) {
  // Mixes multi-byte characters, angle brackets, an ampersand, quotes and a newline, then adds 200
  // plain characters, so both special and ordinary runs are covered.
  const std::string text = "终端 <name> & \"quoted\" line\n" + std::string(200, 'x');
  std::string out;
  for (auto _ : state) {
    out.clear();
    tav::json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EscapeText);

void BM_Floats(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Floats have their own function because widening changes the digits: 0.1f as a double is
    // about 0.10000000149. The last value is the largest finite float.
    for (float f : {0.1f, 33.3f, 1024.5f, 99.99f, 3.4028235e38f}) tav::json::AppendFloat32(out, f);
    for (double d : {0.1, 1700000000.5, 1e21, 1e-7}) tav::json::AppendFloat64(out, d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Floats);

}  // namespace
