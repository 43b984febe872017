#pragma once
// What the report tests read back: the gateway's log lines, and the messages the fake platform
// received, decoded from their wire bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "support/gateway.h"

namespace tav::e2e {

struct LogLine {
  std::string level;
  std::string content;
};

// The gateway's JSON log lines so far whose content contains text (all lines when text is empty).
std::vector<LogLine> Lines(Gateway& gw, const std::string& text = "");
// The same, waiting up to two seconds for at least n of them.
std::vector<LogLine> WaitLines(Gateway& gw, const std::string& text, size_t n = 1);

// The wire bytes of the only call of method, decoded as Msg; fails the test when there is not
// exactly one.
template <class Msg>
Msg OnlyCall(Gateway& gw, const std::string& method) {
  auto calls = gw.Calls(method);
  Msg m;
  if (calls.size() != 1) {
    ADD_FAILURE() << calls.size() << " calls of " << method;
    return m;
  }
  if (!m.ParseFromString(calls[0].raw)) ADD_FAILURE() << "cannot decode the call of " << method;
  return m;
}

const std::map<std::string, std::string>& JsonHeaders();

}  // namespace tav::e2e
