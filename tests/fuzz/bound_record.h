#pragma once
// A request record with a field of every kind the binder fills (path, form, header and JSON values;
// texts, numbers, booleans, lists, any JSON; optional, default, options and range), for the fuzz
// targets that feed requests to the binder.
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http/binder.h"

namespace tav::fuzz {

// The executor a fuzzed request's context is made on; nothing runs on it.
inline boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

struct BoundRecord {
  std::string Devsn;
  std::string Data;
  int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::string Mode;
  uint16_t Small = 0;
  std::string Agent;
  int32_t Level = 0;
  std::vector<std::string> Names;
  std::string Kind;
  float Weight = 0;
  boost::json::value Extra;

  static const http::Binding<BoundRecord>& Fields() {
    static const auto b = http::Binding<BoundRecord>()
                              .Path("devsn", &BoundRecord::Devsn)
                              .Form("data", &BoundRecord::Data, "optional")
                              .Form("count", &BoundRecord::Count, "default=3,range=[0:1000]")
                              .Form("ratio", &BoundRecord::Ratio, "optional,range=(0:1]")
                              .Form("flag", &BoundRecord::Flag, "optional")
                              .Form("mode", &BoundRecord::Mode, "optional,options=a|b|c")
                              .Form("small", &BoundRecord::Small, "optional")
                              .Header("User-Agent", &BoundRecord::Agent, "optional")
                              .Json("level", &BoundRecord::Level, "optional,range=[-5:5]")
                              .Json("names", &BoundRecord::Names, "optional")
                              .Json("kind", &BoundRecord::Kind, "default=x,options=x|y")
                              .Json("weight", &BoundRecord::Weight, "optional")
                              .Json("extra", &BoundRecord::Extra, "optional");
    return b;
  }
};

}  // namespace tav::fuzz
