#include "entity/local_time.h"

#include <ctime>

namespace tav::entity {

std::string LocalTimeText(std::chrono::system_clock::time_point tp) {
  // Whole seconds rounded down: an instant before 1970 with a fraction is still in its own second.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string NowText() { return LocalTimeText(std::chrono::system_clock::now()); }

}  // namespace tav::entity
