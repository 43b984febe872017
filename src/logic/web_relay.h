#pragma once
// What the two web platform relays share: the outbound request's bounds and the texts their log
// lines print.
#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "pkg/httputils/httputils.h"

namespace tav::logic {

// The bounds of each call to the web application, from the `MonitWebApi` block.
httputils::Limits WebApiLimits(const config::MonitWebApiConfig& c);

// A header set as the log lines print it: "map[Content-Type:application/json]".
std::string HeaderText(const httputils::Header& headers);
// Bytes as the log lines print them: their decimal values, "[123 125]".
std::string BytesText(std::string_view bytes);

// Now as "YYYY-MM-DD hh:mm:ss" in the zone "Asia/Shanghai" (UTC+8), or in UTC when that zone is not
// known to this host.
std::string ShanghaiNowText();

}  // namespace tav::logic
