#pragma once
// One unary call of the native transport as its HTTP/2 connection carries it: what to send, what came
// back, and how the awaiting caller is told. A stream belongs to one connection at a time; a stream
// the server never saw (refused, or its connection failed before its headers left) may move to
// another connection once.
#include <google/protobuf/message_lite.h>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/set_hook.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/call_options.h"

namespace tav::rpc {

// What a finished call hands back to its caller.
struct CallOutcome {
  int code = 0;         // gRPC status code
  std::string message;  // the status message, percent-decoded
  // On success: the reply's DATA bytes, the message starting at body_offset.
  std::string body;
  size_t body_offset = 0;
  Metadata received;  // the server's headers then trailers, when the caller asked for them

  static CallOutcome Status(int code, std::string message) {
    CallOutcome o;
    o.code = code;
    o.message = std::move(message);
    return o;
  }
};

// Tells the caller a call has ended. Complete is called once, on the connection's strand; it must only
// hand the outcome over (queue it to the caller's executor), never run the caller there.
class StreamCompletion {
 public:
  virtual ~StreamCompletion() = default;
  virtual void Complete(CallOutcome outcome) = 0;
};

struct H2Stream {
  // What to send. The request message is the caller's and lives until the caller is told; it is
  // serialized when its DATA frames are written.
  std::string_view path;  // "/package.Service/Method", of static storage
  const google::protobuf::MessageLite* request = nullptr;
  size_t request_size = 0;     // the message's serialized size (cached in the message)
  size_t request_written = 0;  // bytes of prefix and message written so far
  std::string request_bytes;   // prefix and message, serialized once when they span several frames
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Metadata metadata;
  bool want_metadata = false;
  bool wait_for_ready = false;
  int moves = 0;  // times the stream moved to another connection

  // What came back.
  int32_t id = -1;
  bool headers_sent = false;  // its HEADERS frame was written: the server may have seen it
  int http_status = 0;
  bool trailers_seen = false;
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::string content_type;
  std::string encoding;              // grpc-encoding
  std::string data;                  // DATA bytes received
  std::optional<CallOutcome> early;  // set when the stream was ended from this side (limit, deadline)
  Metadata received;

  std::unique_ptr<StreamCompletion> completion;

  // The connection's lists: every live stream, and the streams by deadline.
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> live_hook;
  boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> deadline_hook;

  // Ends the call: the caller is told, and the request message is never read again.
  void Finish(CallOutcome outcome) {
    request = nullptr;
    if (completion) {
      auto c = std::move(completion);
      c->Complete(std::move(outcome));
    }
  }
};

}  // namespace tav::rpc
