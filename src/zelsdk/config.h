#pragma once
// Settings of the identity-service client. The values come from the `ZelApi` block of the
// configuration, which holds their defaults; this record has none of its own.
#include <chrono>
#include <cstddef>
#include <string>

namespace tav::zelsdk {

struct Config {
  bool EnableV2ApiAuthorization = false;
  std::string Address;  // scheme, host and port; the paths are appended to it unchanged
  std::string AuthApiPath;
  std::string AuthMethod;
  std::string ApplyExitDomainTokenApiPath;
  std::string ApplyExitDomainTokenMethod;
  std::chrono::milliseconds Timeout{0};  // each call as a whole; 0: no bound
  size_t MaxResponseBytes = 0;           // 0: no cap
};

}  // namespace tav::zelsdk
