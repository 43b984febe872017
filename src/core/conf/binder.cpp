/*
 * Builds the key paths and error texts that the binder templates report, and finds the declared
 * key closest to an unknown one. Paths grow as nested values are visited, with no leading dot at
 * the top level: "Redis", then "Redis.Timeout".
 */
#include "core/conf/binder.h"

#include <algorithm>
#include <limits>

namespace tav::conf {

std::string Describe(const UnknownKey& key) {
  // The nearest key is empty when the record declares no keys, so there is nothing to suggest.
  if (key.nearest.empty()) return fmt::format("unknown key {}", key.path);
  return fmt::format("unknown key {} (did you mean {}?)", key.path, key.nearest);
}

}  // namespace tav::conf

namespace tav::conf::detail {

std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string Index(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

errors::Error At(const std::string& path, const errors::Error& err) { return errors::Wrap(err, path); }

errors::Error AtText(const std::string& path, std::string text) {
  return errors::Error::New(fmt::format("{}: {}", path, text));
}

namespace {

// Edits (insert, delete, replace, swap of two neighbours) from a to b, letter case aside.
size_t EditDistance(std::string_view a, std::string_view b) {
  const std::string x = strings::ToLower(a), y = strings::ToLower(b);
  // d[i][j] is the distance between the first i letters of x and the first j of y; row and column
  // 0 stand for an empty prefix.
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "prot" and "port" this counts the swapped pair as 1 edit, where two replacements would
      // cost 2.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[x.size()][y.size()];
}

}  // namespace

std::string_view Nearest(std::string_view key, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  for (std::string_view c : candidates) {
    const size_t distance = EditDistance(key, c);
    if (distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tav::conf::detail
