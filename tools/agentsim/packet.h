#pragma once
// The heartbeat a simulated terminal posts: registration, system metrics, hardware texts, the
// logged-in user and login token, file-list versions, processes and containers, and now and then
// alarms, message answers and the result of a command, as a terminal's agent sends them.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tav::agentsim {

struct PacketOptions {
  uint64_t users = 50;  // terminal n is used by "user-<n mod users>"
  std::string file_monitor_version = "fm-1";
  std::string file_protect_version = "fp-1";
  int64_t login_base = 1700000000;  // Unix seconds; each terminal logged in some minutes after it
  int64_t flush = 30;               // the agent's own report interval
  std::string devsn_prefix = "sim-";  // terminal n is "<prefix><n>"
};

// "sim-<n>": the terminal's RegisterCode, the key every backend knows it by.
std::string Devsn(uint64_t terminal);
// The same with the options' prefix.
std::string Devsn(const PacketOptions& opts, uint64_t terminal);
std::string UserOf(const PacketOptions& opts, uint64_t terminal);
// The login token of the terminal's user, as the agent sends it: Unix seconds with a fraction.
std::string TokenOf(const PacketOptions& opts, uint64_t terminal);

// The JSON text of heartbeat number seq of the terminal; the metrics vary with rng.
std::string BuildPacket(const PacketOptions& opts, uint64_t terminal, uint64_t seq, std::mt19937_64& rng);

// The url-encoded form body that carries the packet: "data=" followed by the packet with every byte
// outside the unreserved set percent-encoded.
std::string FormBody(std::string_view packet);

}  // namespace tav::agentsim
