#pragma once
#include <string>

#include "core/http/request_context.h"

namespace tav::handler {

// The client's address as seen through proxies: the first X-Forwarded-For element, else
// X-Real-IP, else the connection's peer address without its port.
std::string getExportIp(const http::RequestContext& ctx);

// The same rules on plain values, for the handler and its tests.
std::string ExportIp(std::string_view forwarded_for, std::string_view real_ip, std::string_view peer);

}  // namespace tav::handler
