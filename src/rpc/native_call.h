#pragma once
// One unary call over the native transport, awaited from a coroutine: the stream is run on a
// connection of the channel and the caller resumes on its own executor with the outcome, queued to it
// by the connection that read the reply.
#include <google/protobuf/message_lite.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "rpc/call_options.h"
#include "rpc/h2_stream.h"
#include "rpc/native_channel.h"

namespace tav::rpc {

// path: "/package.Service/Method", of static storage. The request must outlive the awaitable.
boost::asio::awaitable<CallOutcome> NativeCall(NativeChannel& channel, std::string_view path,
                                               std::optional<std::chrono::steady_clock::time_point> deadline,
                                               const google::protobuf::MessageLite& request,
                                               const CallOptions& opts);

}  // namespace tav::rpc
