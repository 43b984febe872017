/*
 * Builds the default settings and the closures that each overwrite one key when applied.
 */
#include "pkg/qlocker/options.h"

namespace tav::qlocker {

using namespace std::chrono_literals;

options options::Defaults() {
  options o;
  o.Set(kOptionBlock, false);
  // Wrapped as Duration because Get matches the stored type exactly: with a bare 5s it would
  // return the caller's fallback.
  o.Set(kOptionTimeout, Duration(5s));
  o.Set(kOptionRetryInterval, Duration(200ms));
  o.Set(kOptionBlockTimeout, Duration(5s));
  return o;
}

Option WithTimeout(Duration d) {
  return [d](options& o) { o.Set(kOptionTimeout, d); };
}
Option WithBlock(bool block) {
  return [block](options& o) { o.Set(kOptionBlock, block); };
}
Option WithRetryInterval(Duration d) {
  return [d](options& o) { o.Set(kOptionRetryInterval, d); };
}
Option WithBlockTimeout(Duration d) {
  return [d](options& o) { o.Set(kOptionBlockTimeout, d); };
}

}  // namespace tav::qlocker
