/*
 * Works out from a configuration whether to use a single, sentinel or cluster client.
 */
#include "pkg/qredis/client_kind.h"

namespace tav::qredis {

std::string_view ClientKindName(ClientKind kind) {
  switch (kind) {
    case ClientKind::kSingle:
      return "single";
    case ClientKind::kSentinel:
      return "sentinel";
    case ClientKind::kCluster:
      return "cluster";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

std::vector<std::string> SplitHosts(const std::string& host) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = host.find(',', start);
    if (comma == std::string::npos) {
      // The text after the last comma is kept even when empty: "a:1,b:2" gives two entries, and so
      // does "a:1,", the second one empty.
      out.push_back(host.substr(start));
      return out;
    }
    out.push_back(host.substr(start, comma - start));
    start = comma + 1;
  }
}

ClientKind ChooseKind(const Config& conf) {
  if (conf.ForceCluster) return ClientKind::kCluster;
  if (!conf.MasterName.empty()) return ClientKind::kSentinel;
  if (SplitHosts(conf.Host).size() > 1) return ClientKind::kCluster;
  return ClientKind::kSingle;
}

}  // namespace tav::qredis
