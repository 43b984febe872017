/*
 * Turns the gateway's output text into level and content pairs, reading the whole output again on
 * every call, so a polling caller gets a full list rather than an addition to the last one.
 */
#include "report_log.h"

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/wait_until.h"

namespace tav::e2e {

std::vector<LogLine> Lines(Gateway& gw, const std::string& text) {
  std::vector<LogLine> out;
  std::istringstream in(gw.Output());
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Output that is not a JSON object is passed over, so plain-text lines and a half-written last
    // line do no harm.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* level = o.if_contains("level");
    const auto* content = o.if_contains("content");
    if (!level || !content || !level->is_string() || !content->is_string()) continue;
    LogLine l{std::string(level->as_string()), std::string(content->as_string())};
    if (text.empty() || l.content.find(text) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

std::vector<LogLine> WaitLines(Gateway& gw, const std::string& text, size_t n) {
  std::vector<LogLine> lines;
  (void)support::WaitUntil(
      [&] {
        // Assigned, not appended: a line seen in two polls would otherwise count twice towards n.
        // On a timeout the lines found so far are returned, so callers check the size.
        lines = Lines(gw, text);
        return lines.size() >= n;
      },
      std::chrono::seconds(2), std::to_string(n) + " log lines with \"" + text + "\"",
      std::chrono::milliseconds(20));
  return lines;
}

const std::map<std::string, std::string>& JsonHeaders() {
  static const std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
  return h;
}

}  // namespace tav::e2e
