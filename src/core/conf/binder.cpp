#include "core/conf/binder.h"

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

}  // namespace tav::conf::detail
