/*
 * Decodes a queued user message from JSON, writes it back out and narrows its status to an integer
 * on request. Status stays a double through decoding and writing; TruncatedStatus leaves the
 * record unchanged.
 */
#include "entity/user_message.h"

#include <cmath>
#include <limits>

#include "entity/json_decode.h"

namespace tav::entity {

errors::Result<UserMessage> UserMessage::FromJson(std::string_view text) {
  auto obj = jsondec::ParseObject(text);
  if (!obj) return errors::Fail(obj.error());
  // The record starts from its defaults, so an absent key leaves an empty string, 0 or, for the
  // user list, no value.
  UserMessage m;
  for (const auto& [key, value] : *obj) {
    errors::Error err;
    if (jsondec::KeyIs(key, "type")) {
      err = jsondec::ReadString(value, "type", m.Type);
    } else if (jsondec::KeyIs(key, "urgency")) {
      err = jsondec::ReadNumber(value, "urgency", m.Urgency);
    } else if (jsondec::KeyIs(key, "sender")) {
      err = jsondec::ReadString(value, "sender", m.Sender);
    } else if (jsondec::KeyIs(key, "title")) {
      err = jsondec::ReadString(value, "title", m.Title);
    } else if (jsondec::KeyIs(key, "content")) {
      err = jsondec::ReadString(value, "content", m.Content);
    } else if (jsondec::KeyIs(key, "time")) {
      err = jsondec::ReadString(value, "time", m.Time);
    } else if (jsondec::KeyIs(key, "user")) {
      err = jsondec::ReadStringList(value, "user", m.User);
    } else if (jsondec::KeyIs(key, "status")) {
      err = jsondec::ReadNumber(value, "status", m.Status);
    } else if (jsondec::KeyIs(key, "uuid")) {
      err = jsondec::ReadString(value, "uuid", m.UUID);
    }
    if (err) return errors::Fail(err);
  }
  return m;
}

MessageStatus UserMessage::TruncatedStatus() const {
  // A queued status is a small number; the clamp only keeps a damaged value from being undefined.
  constexpr double kMax = 9.2233720368547748e18;  // 2^63
  // NaN compares false with both bounds below, so without this test it would reach the cast.
  if (std::isnan(Status)) return 0;
  // The upper test includes 2^63 itself, which is one above the largest signed 64-bit integer;
  // -2^63 is the smallest one and may pass on to the cast.
  if (Status >= kMax) return std::numeric_limits<MessageStatus>::max();
  if (Status < -kMax) return std::numeric_limits<MessageStatus>::min();
  // The fraction is dropped on either side of zero: 1.9 gives 1 and -1.9 gives -1.
  return static_cast<MessageStatus>(std::trunc(Status));
}

void UserMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Member("type", Type);
  w.Member("urgency", Urgency);
  w.Member("sender", Sender);
  w.Member("title", Title);
  w.Member("content", Content);
  w.Member("time", Time);
  // The key is written in both cases, and a list that is present but empty stays distinct from an
  // absent one.
  if (User) {
    w.Member("user", *User);
  } else {
    w.Key("user").Null();
  }
  w.Member("status", Status);
  w.Member("uuid", UUID);
  w.EndObject();
}

std::string UserMessage::ToJson() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

}  // namespace tav::entity
