#pragma once
// The gateway's log lines as the tests of this folder read them: each line of its output that is a
// JSON object, by level and content.
#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway.h"

namespace tav::e2e {

// The contents of the lines of one level ("info", "error"), oldest first.
inline std::vector<std::string> LogContents(Gateway& gw, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream lines(gw.Output());
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.get_object();
    const auto* lv = o.if_contains("level");
    const auto* content = o.if_contains("content");
    if (!lv || !content || !lv->is_string() || !content->is_string() || lv->get_string() != level) continue;
    out.emplace_back(content->get_string());
  }
  return out;
}

// Whether a line of that level has exactly that content.
inline bool Logged(Gateway& gw, const std::string& level, const std::string& content) {
  for (const auto& c : LogContents(gw, level)) {
    if (c == content) return true;
  }
  return false;
}

// Whether a line of that level starts with prefix.
inline bool LoggedStarting(Gateway& gw, const std::string& level, const std::string& prefix) {
  for (const auto& c : LogContents(gw, level)) {
    if (c.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tav::e2e
