/*
 * Builds a small failover set out of RedisServer processes and questions it through redis-cli. The
 * constructor starts the master, then a replica pointed at the master's port, then three
 * sentinels, each with its own configuration file. It returns once the processes answer, not once
 * they know one another. WaitReady polls for that; Shared() calls it before handing the set out,
 * but a set that a test makes for itself has to be waited for by the test.
 */
#include "support/redis_sentinel.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/wait_until.h"

namespace tav::support {

namespace {

// The value after a field name in the flat field/value list redis-cli prints one per line.
std::string Field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A missing field gives an empty string, which WaitReady counts as not ready yet.
    if (line == name && std::getline(in, line)) return line;
  }
  return {};
}

}  // namespace

RedisSentinelSet::RedisSentinelSet(std::string master_name) : master_name_(std::move(master_name)) {
  std::string templ = (std::filesystem::temp_directory_path() / "tav-sentinel-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  conf_dir_ = templ;
  master_ = std::make_unique<RedisServer>();
  replica_ = std::make_unique<RedisServer>(
      std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(master_->Port())});
  for (int i = 0; i < 3; ++i) {
    // Sentinels rewrite their configuration file: each gets its own, in a folder of ours.
    std::string conf = fmt::format("{}/sentinel{}.conf", conf_dir_, i);
    // The 2 that ends the monitor line is the quorum: two of the three sentinels must agree that
    // the master is down. The stream is a temporary, so the file is flushed and closed before the
    // sentinel started below reads it.
    std::ofstream(conf) << fmt::format(
        "sentinel monitor {0} 127.0.0.1 {1} 2\n"
        "sentinel down-after-milliseconds {0} 1000\n"
        "sentinel failover-timeout {0} 4000\n"
        "sentinel parallel-syncs {0} 1\n",
        master_name_, master_->Port());
    sentinels_.push_back(std::make_unique<RedisServer>(std::vector<std::string>{},
                                                       std::vector<std::string>{conf, "--sentinel"}));
  }
}

RedisSentinelSet::~RedisSentinelSet() {
  // The sentinels go first, so that none is left to start a failover or rewrite its file during
  // the teardown.
  sentinels_.clear();
  replica_.reset();
  master_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(conf_dir_, ignored);
}

RedisSentinelSet& RedisSentinelSet::Shared() {
  // Stopped, and its folders removed, when the test binary ends.
  static RedisSentinelSet set;
  // Runs once; if the wait throws, the flag stays uninitialised and the next call waits again on
  // the same set.
  static bool ready = (set.WaitReady(), true);
  (void)ready;
  return set;
}

std::string RedisSentinelSet::SentinelHosts() const {
  std::string out;
  for (const auto& s : sentinels_) out += (out.empty() ? "" : ",") + s->Address();
  return out;
}

std::string RedisSentinelSet::ReportedMaster() const {
  std::string out =
      RedisCli(sentinels_.front()->Port(), {"SENTINEL", "get-master-addr-by-name", master_name_});
  std::istringstream in(out);
  std::string host, port;
  in >> host >> port;
  return host.empty() ? std::string() : host + ":" + port;
}

void RedisSentinelSet::WaitReady(int seconds) const {
  std::string last;
  auto ready = [&] {
    for (const auto& s : sentinels_) {
      last = RedisCli(s->Port(), {"SENTINEL", "MASTER", master_name_});
      if (Field(last, "num-other-sentinels") != "2" || Field(last, "num-slaves") != "1") return false;
    }
    return RedisCli(replica_->Port(), {"ROLE"}).find("connected") != std::string::npos;
  };
  if (auto waited = WaitUntil(ready, std::chrono::seconds(seconds), "the sentinels to get ready",
                              std::chrono::milliseconds(100));
      !waited) {
    throw std::runtime_error(std::string(waited.message()) + ":\n" + last);
  }
}

}  // namespace tav::support
