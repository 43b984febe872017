/*
 * Writes the JSON of a simulated heartbeat by formatting text straight into a buffer, and
 * percent-encodes such a text into a form body. Identity, addresses, user and token follow from
 * the terminal number and the options, running totals grow with the heartbeat number, and
 * momentary metrics are drawn from the caller's generator. Nothing is kept between calls, so the
 * caller supplies the heartbeat number and keeps the generator. BuildPacket produces the text that
 * FormBody then makes fit to post.
 */
#include "packet.h"

#include <fmt/format.h>

#include <iterator>

namespace tav::agentsim {

// Gives the same name as the overload below does with the default prefix.
std::string Devsn(uint64_t terminal) { return fmt::format("sim-{}", terminal); }
std::string Devsn(const PacketOptions& opts, uint64_t terminal) {
  return fmt::format("{}{}", opts.devsn_prefix, terminal);
}

// Users are shared out by remainder: with 50 users, terminal 120 belongs to user-20. A count of 0
// is taken as 1, which avoids a division by zero and gives every terminal user-0.
std::string UserOf(const PacketOptions& opts, uint64_t terminal) {
  return fmt::format("user-{}", terminal % (opts.users == 0 ? 1 : opts.users));
}

// Logins lie 7 seconds apart, and the last digit of the terminal number is the fraction: with the
// default base, terminal 42 gets 1700000294.2. The pattern repeats every 3600 terminals, so
// terminals 0 and 3600 share a token.
std::string TokenOf(const PacketOptions& opts, uint64_t terminal) {
  return fmt::format("{}.{}", opts.login_base + static_cast<int64_t>(terminal % 3600) * 7, terminal % 10);
}

namespace {

// Draws from lo up to but not including hi. The distribution is built anew for each call, so the
// generator holds all the state.
double Uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

// Doubled braces in the formats stand for single ones in the JSON. Each part up to
// ProtectProcesses leaves a comma behind it, DockerInfo leaves none, and the optional parts after
// it bring their own in front. A new part has to follow the rule of its place, or the JSON no
// longer parses.
std::string BuildPacket(const PacketOptions& opts, uint64_t terminal, uint64_t seq, std::mt19937_64& rng) {
  fmt::memory_buffer b;
  auto out = std::back_inserter(b);
  const std::string devsn = Devsn(opts, terminal);
  fmt::format_to(out,
                 R"({{"RegisterInfo":{{"Serial":"SN{:08d}","RegisterCode":"{}","Devsn":"host-{}",)"
                 R"("Model":"ThinkCentre M920","Distro":"UOS 20 1060","Update":"idle"}},)",
                 terminal, devsn, terminal);

  const double mem_total = 16384, disk_total = 512000;
  // Drawn ahead of the call because other fields are computed from them: idle is 100 minus both
  // CPU shares, at least 25, and 128000 of disk used gives 25.00 percent and 384000 free.
  const double cpu_user = Uniform(rng, 1, 60), cpu_sys = Uniform(rng, 1, 15);
  const double mem_used = Uniform(rng, 2000, 14000), disk_used = Uniform(rng, 50000, 400000);
  // C++ does not fix the order in which the arguments of a call are evaluated, so one seed can
  // spread its draws over these fields differently under another compiler. Tests should check
  // ranges, not exact values.
  fmt::format_to(out,
                 R"("SysInfo":{{"load":"{:.2f} {:.2f} {:.2f}","CpuFramework":" x86_64 ","CpuUser":{:.2f},)"
                 R"("CpuSys":{:.2f},"CpuIdle":{:.2f},"CpuWait":{:.2f},)"
                 R"("DiskTotal":{:.1f},"DiskFree":{:.1f},"DiskUsed":{:.1f},"DiskPercent":{:.2f},)"
                 R"("MemTotal":{:.1f},"MemUsed":{:.1f},"MemFree":{:.1f},"MemCached":{:.1f},)",
                 Uniform(rng, 0, 4), Uniform(rng, 0, 4), Uniform(rng, 0, 4), cpu_user, cpu_sys,
                 100 - cpu_user - cpu_sys, Uniform(rng, 0, 3), disk_total, disk_total - disk_used, disk_used,
                 disk_used * 100 / disk_total, mem_total, mem_used, mem_total - mem_used,
                 Uniform(rng, 500, 4000));
  // The totals depend on seq alone and so never fall from one heartbeat to the next:
  // TotalDiskWroteTimes is 1006000 at seq 2. The per-second rates are drawn independently of them.
  fmt::format_to(
      out,
      R"("DiskWriteTimesPerSecond":{:.1f},"DiskReadTimesPerSecond":{:.1f},)"
      R"("DiskWriteBytesPerSecond":{:.1f},"DiskReadBytesPerSecond":{:.1f},)"
      R"("TotalDiskWroteTimes":{:.0f},"TotalDiskReadTimes":{:.0f},"TotalDiskBytesWrote":{:.0f},)"
      R"("TotalDiskBytesRead":{:.0f},"PacketsSentPerSecond":{:.1f},"PacketsReceivedPerSecond":{:.1f},)"
      R"("BytesSentPerSecond":{:.1f},"BytesReceivedPerSecond":{:.1f},"TotalPacketsReceived":{:.0f},)"
      R"("TotalPacketsSent":{:.0f},"TotalBytesSent":{:.0f},"TotalBytesReceived":{:.0f},)",
      Uniform(rng, 0, 200), Uniform(rng, 0, 200), Uniform(rng, 0, 4e6), Uniform(rng, 0, 8e6),
      1e6 + seq * 3000.0, 2e6 + seq * 5000.0, 4e9 + seq * 1e6, 9e9 + seq * 2e6, Uniform(rng, 0, 500),
      Uniform(rng, 0, 800), Uniform(rng, 0, 1e5), Uniform(rng, 0, 4e5), 5e6 + seq * 9000.0,
      3e6 + seq * 6000.0, 2e9 + seq * 3e6, 7e9 + seq * 9e6);
  const std::string user = UserOf(opts, terminal);
  fmt::format_to(out,
                 R"("IP":"10.{}.{}.{}","MacAddress":"52:54:00:{:02x}:{:02x}:{:02x}","Flush":{},)"
                 R"("milestone":"3.2.1","hardware_cpu":"Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz",)"
                 R"("hardware_disk":"SAMSUNG MZVLB512HAJQ 512GB","hardware_audio":"Realtek ALC662",)"
                 R"("hardware_network_card":"Intel I219-LM","hardware_chassis":"Desktop",)"
                 R"("hardware_bios":"LENOVO M1UKT4BA","hardware_memory":"16GB DDR4 2666",)"
                 R"("hardware_screen":"LEN T24i-10 1920x1080","hardware_graphics":"Intel UHD Graphics 630",)"
                 R"("username":"{}","token":"{}","vm_type":"none","kernel_version":"4.19.0-amd64-desktop",)"
                 R"("PcModel":"M920","tav_version":"3.2.1-1","file_monitor_version":"{}",)"
                 R"("file_protect_version":"{}","ImageVersion":"img-2024.1"}},)",
                 (terminal >> 16) & 0xff, (terminal >> 8) & 0xff, terminal & 0xff, (terminal >> 16) & 0xff,
                 (terminal >> 8) & 0xff, terminal & 0xff, opts.flush, user, TokenOf(opts, terminal),
                 opts.file_monitor_version, opts.file_protect_version);

  // The result of the last command, about every tenth heartbeat.
  if ((seq + terminal) % 10 == 3) {
    // Adding the terminal number staggers the terminals, so they do not all send this part at the
    // same seq: terminal 5 does at 8, 18, 28.
    fmt::format_to(out, R"("CommandStatus":{{"status":2,"key":"cmd-{}-{}"}},)", terminal, seq);
  }

  fmt::format_to(out, R"("ProcessInfo":[)");
  static constexpr const char* kProcesses[] = {"tavagent", "sshd", "dockerd", "chrome"};
  for (size_t i = 0; i < std::size(kProcesses); ++i) {
    // The pid depends on the terminal and the position, so it stays the same over heartbeats:
    // terminal 42 reports 1042, 1059, 1076 and 1093.
    fmt::format_to(out,
                   R"({}{{"Pids":[{}],"CorePercentage":{:.2f},"CpuPercentage":{:.2f},"MemoryUsed":{:.1f},)"
                   R"("MemoryPercentage":{:.2f},"CreateTime":{:.4f},"AliveSeconds":{:.3f},"Name":"{}",)"
                   R"("DisplayName":"{}"}})",
                   i ? "," : "", 1000 + i * 17 + terminal % 1000, Uniform(rng, 0, 100), Uniform(rng, 0, 25),
                   Uniform(rng, 1e4, 5e5), Uniform(rng, 0, 10), 1.7e9 + static_cast<double>(i) * 31.25,
                   Uniform(rng, 100, 1e6), kProcesses[i], kProcesses[i]);
  }
  fmt::format_to(out, R"(],"ProtectProcesses":["tavagent"],"DockerInfo":{{)");
  // Even terminals have one container and odd ones two, at every heartbeat.
  const int containers = 1 + static_cast<int>(terminal % 2);
  for (int i = 0; i < containers; ++i) {
    fmt::format_to(
        out,
        R"({}"c{}":{{"Name":"app-{}","Image":"registry.local/app:{}","ImageHash":"sha256:{:016x}",)"
        R"("Created":"2024-03-01 08:00:00","Status":"Up 3 days","CpuPercent":{:.2f},)"
        R"("MemPercent":{:.2f},"MemUsed":{:.1f}}})",
        i ? "," : "", i, i, i + 1, terminal * 7919 + static_cast<uint64_t>(i), Uniform(rng, 0, 50),
        Uniform(rng, 0, 20), Uniform(rng, 1e4, 1e6));
  }
  // Closes DockerInfo; the outer object stays open for the optional parts.
  b.push_back('}');

  // Alarms of the local checks, about every fifth heartbeat.
  if ((seq + terminal) % 5 == 1) {
    fmt::format_to(out, R"(,"CheckResult":[{{"level":"warning","message":"cpu usage {:.0f}% above 50%"}}])",
                   cpu_user);
  }
  // An answer to a delivered message, about every seventh heartbeat.
  if ((seq + terminal) % 7 == 2) {
    // The uuid inside the answer has to equal the key it stands under, which is why terminal and
    // seq are passed twice.
    fmt::format_to(out,
                   R"(,"MessageResponse":{{"msg-{}-{}":{{"type":"Notification","message":"read","status":0,)"
                   R"("uuid":"msg-{}-{}","error":"","name":"","zentao_url":"","bug_id":0}}}})",
                   terminal, seq, terminal, seq);
  }
  b.push_back('}');
  return fmt::to_string(b);
}

// Works byte by byte, so a blank becomes %20, not a plus sign, and a quote becomes %22.
std::string FormBody(std::string_view packet) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "data=";
  // Only a first estimate: an escaped byte takes three characters, so the string may still grow.
  out.reserve(out.size() + packet.size() * 2);
  // The bytes must be unsigned: as a negative char, a byte from 0x80 up would give the shift below
  // an index outside kHex.
  for (unsigned char c : packet) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tav::agentsim
