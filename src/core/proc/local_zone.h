#pragma once
// The process's local time zone. It is switched once, at start, before any other thread exists:
// the C library's zone is process-wide state that every time conversion on every thread reads.
#include <chrono>
#include <string>

#include "core/errors/error.h"

namespace tav::proc {

// Makes zone (a name of the time-zone database, "Asia/Shanghai") the process's local zone. Call it
// before any thread starts. An unknown zone is an error and leaves the zone as it was. The host's
// own zone is remembered for HostLocalText.
errors::Error SwitchLocalZone(const char* zone);

// t as "YYYY-MM-DD hh:mm:ss" in the host's own zone, also after the switch (at the host zone's
// offset from UTC at the switch).
std::string HostLocalText(std::chrono::system_clock::time_point t);

}  // namespace tav::proc
