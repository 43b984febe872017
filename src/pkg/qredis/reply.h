#pragma once
// One RESP reply as a plain value, detached from hiredis's reply objects, with accessors that turn it
// into the result a command's caller wants (error replies into errors, nil into the nil result).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

struct redisReply;
struct redisReader;

namespace tav::qredis {

class Reply {
 public:
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Reply() = default;  // nil
  static Reply Nil() { return Reply(); }
  static Reply Status(std::string text);
  static Reply Err(std::string text);
  static Reply Integer(int64_t n);
  static Reply String(std::string bytes);
  static Reply Array(std::vector<Reply> elements);
  // Deep copy of a reply hiredis's reader produced.
  static Reply FromHiredis(const redisReply* r);

  Type type() const { return type_; }
  bool IsNil() const { return type_ == Type::kNil; }
  bool IsError() const { return type_ == Type::kError; }
  bool IsArray() const { return type_ == Type::kArray; }
  // Text of a status, error or string reply; empty otherwise.
  const std::string& Str() const { return str_; }
  int64_t Int() const { return int_; }
  const std::vector<Reply>& Elements() const { return elements_; }

  // The error an error reply stands for (its text as the server wrote it); absent for other replies.
  errors::Error AsError() const;

  // Conversions. Each returns the server's error for an error reply and the nil result for a nil one
  // (AsStrings also for nil elements); a reply of another type gives an "unexpected reply" error.
  errors::Result<std::string> AsString() const;                            // string or status
  errors::Result<int64_t> AsInteger() const;                               // integer, or a string holding one
  errors::Result<double> AsDouble() const;                                 // a string holding a number
  errors::Result<bool> AsBool() const;                                     // integer 0/1 or status OK
  errors::Result<std::vector<std::string>> AsStrings() const;              // array of strings
  errors::Result<std::map<std::string, std::string>> AsStringMap() const;  // flat field/value array

  // RESP text of the reply, as a server would write it (tests, fakes).
  std::string Encode() const;
  // Short human-readable form for logs and failures.
  std::string Describe() const;

  friend bool operator==(const Reply& a, const Reply& b);

 private:
  errors::Error Unexpected(std::string_view want) const;

  Type type_ = Type::kNil;
  std::string str_;
  int64_t int_ = 0;
  std::vector<Reply> elements_;
};

// RESP encoding of a command (array of bulk strings), through hiredis.
std::string EncodeCommand(const std::vector<std::string>& args);

// Incremental reply parser over hiredis's redisReader: feed bytes as they arrive, take replies as they
// complete.
class ReplyParser {
 public:
  ReplyParser();
  ~ReplyParser();
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Elements of one array at most. The reader sets aside room for an array's elements as soon as
  // its header announces them, so a garbled or hostile header ("*922337203") would otherwise take
  // gigabytes before a single element arrived; such a reply is a protocol error.
  static constexpr int kMaxElements = 1 << 24;

  errors::Error Feed(std::string_view bytes);
  // The next complete reply, nullopt when more bytes are needed, an error for a protocol fault.
  errors::Result<std::optional<Reply>> Next();

 private:
  errors::Error ProtocolError() const;

  redisReader* reader_;
  int64_t refused_elements_ = 0;  // the size of an array refused for kMaxElements, if any
};

}  // namespace tav::qredis
