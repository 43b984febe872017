#pragma once
// Which client a `Redis` block asks for.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/qredis/config.h"

namespace tav::qredis {

enum class ClientKind { kSingle, kSentinel, kCluster };

std::string_view ClientKindName(ClientKind kind);

// `Host` split at "," (an empty text is one empty address).
std::vector<std::string> SplitHosts(const std::string& host);

// ForceCluster → cluster; else MasterName set → sentinel (the addresses are sentinels); else more
// than one address → cluster; else a single node.
ClientKind ChooseKind(const Config& conf);

}  // namespace tav::qredis
