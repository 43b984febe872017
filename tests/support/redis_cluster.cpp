#include "support/redis_cluster.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait_until.h"

namespace tav::support {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

RedisCluster::RedisCluster() {
  std::vector<std::string> create{"redis-cli", "--cluster", "create"};
  for (int i = 0; i < 6; ++i) {
    // A short node time-out so that a failed master is noticed within a couple of seconds.
    nodes_.push_back(std::make_unique<RedisServer>(
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-node-timeout", "2000"}));
    create.push_back(nodes_.back()->Address());
  }
  create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  auto [status, out] = RunProgram(create);
  if (status != 0) throw std::runtime_error("redis-cli --cluster create failed:\n" + out);
  WaitHealthy();
}

RedisCluster::~RedisCluster() = default;

RedisCluster& RedisCluster::Shared() {
  // Stopped, and its folders removed, when the test binary ends.
  static RedisCluster cluster;
  return cluster;
}

std::string RedisCluster::Hosts() const {
  std::string out;
  for (const auto& n : nodes_) out += (out.empty() ? "" : ",") + n->Address();
  return out;
}

std::vector<RedisServer*> RedisCluster::Nodes() const {
  std::vector<RedisServer*> out;
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

void RedisCluster::WaitHealthy(int seconds) const {
  std::string last;
  auto healthy = [&] {
    int replicas = 0;
    for (const auto& n : nodes_) {
      if (!n->Running()) continue;
      last = RedisCli(n->Port(), {"CLUSTER", "INFO"});
      if (last.find("cluster_state:ok") == std::string::npos ||
          last.find("cluster_slots_ok:16384") == std::string::npos) {
        return false;
      }
      std::string role = RedisCli(n->Port(), {"ROLE"});
      if (role.rfind("slave", 0) == 0) {
        // A replica counts once its link to the master is up and the first sync is done.
        if (role.find("connected") == std::string::npos) return false;
        ++replicas;
      }
    }
    return replicas > 0;
  };
  if (auto waited = WaitUntil(healthy, std::chrono::seconds(seconds), "the cluster to become healthy",
                              std::chrono::milliseconds(100));
      !waited) {
    throw std::runtime_error(std::string(waited.message()) + ":\n" + last);
  }
}

std::string RedisCluster::NodeId(int port) const {
  auto lines = Lines(RedisCli(port, {"CLUSTER", "MYID"}));
  return lines.empty() ? std::string() : lines.front();
}

int RedisCluster::SlotOwnerPort(int slot) const {
  for (const auto& n : nodes_) {
    if (!n->Running()) continue;
    // "<id> <addr>@<bus> <flags> ... <slot ranges>" per node; find the master line covering slot.
    for (const std::string& line : Lines(RedisCli(n->Port(), {"CLUSTER", "NODES"}))) {
      std::istringstream in(line);
      std::string id, addr, flags, master, ping, pong, epoch, link;
      in >> id >> addr >> flags >> master >> ping >> pong >> epoch >> link;
      if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
      std::string range;
      while (in >> range) {
        if (range.front() == '[') continue;  // a slot being migrated or imported
        int lo = 0, hi = 0;
        auto dash = range.find('-');
        lo = std::stoi(range.substr(0, dash));
        hi = dash == std::string::npos ? lo : std::stoi(range.substr(dash + 1));
        if (slot >= lo && slot <= hi) {
          auto colon = addr.find(':');
          auto at = addr.find('@');
          return std::stoi(addr.substr(colon + 1, at - colon - 1));
        }
      }
    }
    break;
  }
  return -1;
}

std::vector<int> RedisCluster::MasterPorts() const {
  std::vector<int> out;
  for (const auto& n : nodes_) {
    if (n->Running() && RedisCli(n->Port(), {"ROLE"}).rfind("master", 0) == 0) out.push_back(n->Port());
  }
  return out;
}

void RedisCluster::MoveSlot(int slot, int target, std::chrono::milliseconds pause) const {
  const int source = SlotOwnerPort(slot);
  if (source <= 0 || source == target) return;
  const std::string source_id = NodeId(source);
  const std::string target_id = NodeId(target);
  const std::string s = std::to_string(slot);
  RedisCli(target, {"CLUSTER", "SETSLOT", s, "IMPORTING", source_id});
  RedisCli(source, {"CLUSTER", "SETSLOT", s, "MIGRATING", target_id});
  // Not a wait for anything: time for the clients' traffic to meet the slot half moved.
  std::this_thread::sleep_for(pause);
  for (;;) {
    std::vector<std::string> args{"MIGRATE", "127.0.0.1", std::to_string(target), "", "0", "5000", "KEYS"};
    const size_t fixed = args.size();
    std::istringstream in(RedisCli(source, {"CLUSTER", "GETKEYSINSLOT", s, "100"}));
    for (std::string k; in >> k;) args.push_back(k);
    if (args.size() == fixed) break;
    RedisCli(source, args);
    std::this_thread::sleep_for(pause);  // time for traffic, as above
  }
  // The documented order: the new owner first, then the old one (which from then on answers MOVED),
  // then the others.
  RedisCli(target, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  RedisCli(source, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  for (int port : MasterPorts()) {
    if (port != source && port != target) RedisCli(port, {"CLUSTER", "SETSLOT", s, "NODE", target_id});
  }
}

}  // namespace tav::support
