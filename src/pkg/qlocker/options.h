#pragma once
// Settings of one Lock call: a map from key to value, filled from defaults and then by the options
// in the order given.
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tav::qlocker {

inline constexpr const char* kOptionBlock = "options.block";                   // bool, false
inline constexpr const char* kOptionTimeout = "options.timeout";               // duration, 5s
inline constexpr const char* kOptionRetryInterval = "options.retry.interval";  // duration, 200ms
inline constexpr const char* kOptionBlockTimeout = "options.block.timeout";    // duration, 5s

using Duration = std::chrono::nanoseconds;

class options;
using Option = std::function<void(options&)>;

// The option map. Values are stored with the type of their key (bool, or Duration for the times).
class options {
 public:
  // The defaults of every key.
  static options Defaults();

  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  // The value under key when it is there and of type T, else def.
  template <class T>
  T Get(const std::string& key, T def) const {
    auto it = values_.find(key);
    if (it == values_.end()) return def;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return def;
  }
  void Apply(const std::vector<Option>& opts) {
    for (const Option& o : opts) {
      if (o) o(*this);
    }
  }

 private:
  std::map<std::string, std::any> values_;
};

// The lock's expiry in Redis.
Option WithTimeout(Duration d);
// Keep trying until the lock is taken or the block time-out passes.
Option WithBlock(bool block = true);
Option WithRetryInterval(Duration d);
Option WithBlockTimeout(Duration d);

}  // namespace tav::qlocker
