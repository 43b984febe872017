#pragma once
// The process's log kept in memory while a test looks at it: every family's lines, plain, the latest
// 1000 of them. The object sets the logger up so; its end puts the console back. (Header only: the
// test links the logger through the code it tests.)
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/logger/logger.h"

namespace tav::support {

class LogCapture {
 public:
  LogCapture() {
    logger::LogConf conf;
    conf.Encoding = "plain";
    EXPECT_FALSE(logger::SetUpWithSinks(conf, sink_));
  }
  ~LogCapture() { EXPECT_FALSE(logger::SetUp(logger::LogConf{})); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line kept, one after the other.
  std::string Text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  // The lines that hold text.
  int Lines(std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
};

}  // namespace tav::support
