#pragma once
// Date and time texts as terminals read them: "YYYY-MM-DD hh:mm:ss", 24-hour, in the process's local
// time zone.
#include <chrono>
#include <string>

namespace tav::entity {

std::string LocalTimeText(std::chrono::system_clock::time_point tp);
// The local wall clock now.
std::string NowText();

}  // namespace tav::entity
