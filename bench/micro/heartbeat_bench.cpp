// The heartbeat's own CPU work: decoding a realistic packet (about 8 KB: full SysInfo, twenty-four
// processes, a few containers, checks and message answers), encoding a full reply, and converting
// the packet into the monitor service's status sample.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>

#include "constants/heartbeat_packet.h"
#include "logic/heartbeat_convert.h"
#include "types/heartbeat.h"

namespace {

// Builds one JSON heartbeat packet and one reply record, then times the work done on them.
// Packet() caches the text, and the decode, DOM parse and conversion benchmarks read that same
// string, so their times refer to equal input. The encode benchmark starts from FullReply()
// instead. Each benchmark prepares its input before its state loop, because the timer runs only
// while that loop does.
std::string RealisticPacket() {
  // The pieces appended to p form a single JSON object: the brace opened here closes only in the
  // last append, so a section moved or added in between must keep its commas and brackets
  // balanced.
  std::string p = R"({"RegisterInfo":{"Serial":"PF3ABCDE","RegisterCode":"dev-7f3a9c21","Devsn":"WS-0042",)"
                  R"("Model":"ThinkCentre M920","Distro":"UOS 20 1060","Update":"ok"},)";
  p +=
      R"("SysInfo":{"load":"0.52 0.61 0.70","CpuFramework":"x86_64","CpuUser":12.5,"CpuSys":3.25,)"
      R"("CpuIdle":83.75,"CpuWait":0.5,"DiskTotal":512110190592,"DiskFree":312110190592,)"
      R"("DiskUsed":200000000000,"DiskPercent":39.05,"MemTotal":16663814144,"MemUsed":6663814144,)"
      R"("MemFree":8000000000,"MemCached":2000000000,"DiskWriteTimesPerSecond":12.4,)"
      R"("DiskReadTimesPerSecond":3.1,"DiskWriteBytesPerSecond":204800.5,"DiskReadBytesPerSecond":40960,)"
      R"("TotalDiskWroteTimes":1234567,"TotalDiskReadTimes":765432,"TotalDiskBytesWrote":98765432100,)"
      R"("TotalDiskBytesRead":12345678900,"PacketsSentPerSecond":120.5,"PacketsReceivedPerSecond":130.25,)"
      R"("BytesSentPerSecond":20480.75,"BytesReceivedPerSecond":40960.125,"TotalPacketsReceived":99887766,)"
      R"("TotalPacketsSent":88776655,"TotalBytesSent":123456789012,"TotalBytesReceived":210987654321,)"
      R"("IP":"10.20.30.40","MacAddress":"00:1a:2b:3c:4d:5e","Flush":30,"milestone":"3.8.12",)"
      R"("hardware_cpu":"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz","hardware_disk":"Samsung SSD 970 512G",)"
      R"("hardware_audio":"Realtek ALC662","hardware_network_card":"Intel I219-V","hardware_chassis":"Tower",)"
      R"("hardware_bios":"Lenovo M1UKT4CA","hardware_memory":"2x8G DDR4 2666","hardware_screen":"1920x1080",)"
      R"("hardware_graphics":"Intel UHD 630","username":"zhang.wei","token":"1700000000.5",)"
      R"("serial_number":"PF3ABCDE","vm_type":"none","kernel_version":"5.10.0-amd64-desktop",)"
      R"("PcModel":"M920t","tav_version":"2.4.1","tpm_info":"2.0","file_monitor_version":"fm-20240101",)"
      R"("file_protect_version":"fp-20240101","ImageVersion":"uos-1060-img-3"},)";
  p +=
      R"("CommandStatus":{"status":"2","key":"cmd-7f3a9","upgrade":{"status":"done","changes":{"from":"2.4.0","to":"2.4.1"},"error":""}},)";
  p += R"("ProcessInfo":[)";
  // Entry i gets the pids 1000+i and 2000+i, so the first is [1000,2000] with process-0 and the
  // last is [1023,2023] with process-23. The comma goes before each entry except the first, since
  // JSON allows none after the last.
  for (int i = 0; i < 24; ++i) {
    if (i) p += ',';
    p += R"({"Pids":[)" + std::to_string(1000 + i) + "," + std::to_string(2000 + i) +
         R"(],"CorePercentage":1.25,"CpuPercentage":0.5,"MemoryUsed":20480.5,"MemoryPercentage":0.12,)"
         R"("CreateTime":1700000000.9876,"AliveSeconds":3600.5,"Name":"process-)" +
         std::to_string(i) + R"(","DisplayName":"Process )" + std::to_string(i) +
         R"(","HashCheck":{"/usr/bin/p":"9b2f0c7d1e"}})";
  }
  // The leading bracket ends the ProcessInfo array, and the trailing brace opens DockerInfo, which
  // the append after the container loop closes.
  p += R"(],"ProtectProcesses":["tavagent","tavguard","sshd"],"DockerInfo":{)";
  // Containers are object members rather than array elements, so each needs its own key: c0 to c3.
  for (int i = 0; i < 4; ++i) {
    if (i) p += ',';
    p +=
        R"("c)" + std::to_string(i) + R"(":{"Name":"web-)" + std::to_string(i) +
        R"(","Image":"nginx:1.25","ImageHash":"sha256:abc","Created":"2024-01-01 08:00:00","Status":"Up 3 hours",)"
        R"("CpuPercent":0.75,"MemPercent":1.5,"MemUsed":30720})";
  }
  p +=
      R"(},"CheckResult":[{"level":"high","message":"disk usage above 90%"},{"level":"low","message":"swap in use"}],)";
  // The three closing braces end the message entry, MessageResponse and the whole packet, in that
  // order.
  p +=
      R"("MessageResponse":{"a1b2c3d4":{"type":"user_message","message":"read","status":0,"uuid":"a1b2c3d4",)"
      R"("error":"","name":"","zentao_url":"","bug_id":0}}})";
  return p;
}

// The function-local static is built on the first call and returned by reference afterwards.
// Callers fetch it ahead of their loops, so even the first build is not timed.
const std::string& Packet() {
  static const std::string p = RealisticPacket();
  return p;
}

void BM_DecodeHeartbeatPacket(benchmark::State& state) {
  const std::string& p = Packet();
  for (auto _ : state) {
    auto packet = tav::constants::DecodeHeartbeatPacket(p);
    // A failed decode turns the run into a reported error, so the speed of a rejection cannot pass
    // for the speed of a decode.
    if (!packet) state.SkipWithError(packet.error().Text().c_str());
    // Makes the compiler treat the result as used; otherwise it could drop work whose outcome
    // nobody reads.
    benchmark::DoNotOptimize(packet);
  }
  // The total over all iterations gives a bytes-per-second rate: 1000 iterations over 8000 bytes
  // would count as 8,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
  state.counters["packet_bytes"] = static_cast<double>(p.size());
}
BENCHMARK(BM_DecodeHeartbeatPacket);

// The floor for the decode: Boost.JSON's own DOM parse of the same text, without the records.
void BM_ParsePacketDomOnly(benchmark::State& state) {
  const std::string& p = Packet();
  for (auto _ : state) {
    // v is destroyed at the end of each pass, so freeing the tree is timed along with building it.
    auto v = boost::json::parse(p);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_ParsePacketDomOnly);

// Fills the optional sections as well as the plain fields, so that encoding has nested records,
// lists and parsed JSON values to walk.
tav::types::HeartbeatPostResponse FullReply() {
  tav::types::HeartbeatPostResponse r;
  r.Doit = "upgrade";
  r.Data = boost::json::parse(
      R"({"url":"http://repo.example/agent-2.4.1.rpm","md5":"9b2f0c7d1e","size":18874368})");
  r.Key = "cmd-7f3a9";
  r.VantorNtpAddress = "ntp.example.local";
  // emplace creates the section in place and returns a reference to it, so the assignments below
  // write straight into r.
  auto& c = r.configs.emplace();
  c.localUserEnabled = "enabled";
  c.region = "east";
  c.regionId = "r-12";
  c.policyversion = "20240101-17";
  c.softwareUpdated = "2024-01-01 08:00:00";
  c.flushInterval = 30;
  c.validTokens = std::vector<std::string>{"1700000000.5", "1700000300"};
  c.agentJsonVersion = "v3";
  c.usbApprovalPermission = 1;
  auto& t = r.Threshold.emplace();
  // The chained assignment gives all three resources the same entry of 50.5, 70 and 90.25.
  t.cpu = t.memory = t.disk = tav::types::ThresholdEntry{50.5f, 70, 90.25f};
  t.times = 3;
  t.switches = tav::types::SwitchEntry{"on", "on", "off", "off"};
  r.UpdateList["Processes"] = {"sshd", "cron"};
  // Messages are stored as JSON text, whereas the policies further down are stored as parsed
  // values, so the reply carries both forms.
  for (int i = 0; i < 3; ++i) {
    r.Messages.push_back(R"({"type":"user_message","uuid":"m-)" + std::to_string(i) +
                         R"(","title":"Notice","content":"Please restart & update <today>"})");
  }
  for (int i = 0; i < 5; ++i) {
    r.FullPolicies.push_back(
        boost::json::parse(R"({"id":)" + std::to_string(i) +
                           R"(,"name":"usb","rules":[{"allow":false,"vid":"0781"}],"version":"v2"})"));
  }
  r.extended_info.user.UserFullName = "Zhang Wei";
  r.extended_info.user.UserEmail = "zhang.wei@example.com";
  r.extended_info.host.HostGroupName = "Finance";
  return r;
}

void BM_EncodeHeartbeatReply(benchmark::State& state) {
  const auto reply = FullReply();
  // Kept outside the loop because the encoded string is gone after each pass; the last size is
  // then reported as the counter.
  size_t bytes = 0;
  for (auto _ : state) {
    // Each pass produces a new string, so its allocation and growth are part of the measured time.
    std::string out = reply.ToJson();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHeartbeatReply);

void BM_CovertClientStatus(benchmark::State& state) {
  // Decoded once ahead of the loop, so only the conversion is timed. Every pass reads the same
  // const packet.
  const auto packet = *tav::constants::DecodeHeartbeatPacket(Packet());
  for (auto _ : state) {
    auto status = tav::logic::covertClientStatus(packet);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_CovertClientStatus);

}  // namespace
