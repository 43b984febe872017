/*
 * Turns one unary call into an awaitable: NativeCall fills an H2Stream, attaches a completion that
 * owns the coroutine's handler, and gives the stream to NativeChannel::Run. Whoever finishes the
 * stream passes a CallOutcome to that completion, which resumes the coroutine; the call is then
 * counted and the outcome returned.
 */
#include "rpc/native_call.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "rpc/call_metrics.h"

namespace tav::rpc {

namespace asio = boost::asio;

namespace {

// Hands the outcome to the awaiting coroutine on its own executor. Deferred, never run in place: the
// connection's strand is let go first, and the caller then runs on the same thread.
template <class Handler>
class HandlerCompletion final : public StreamCompletion {
 public:
  explicit HandlerCompletion(Handler handler) : handler_(std::move(handler)) {}

  void Complete(CallOutcome outcome) override {
    // The executor is read before handler_ is moved into the lambda below; a moved-from handler
    // might no longer give the right one. Moving the handler out also means Complete may run only
    // once per object.
    auto ex = asio::get_associated_executor(handler_);
    asio::defer(ex,
                [h = std::move(handler_), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
  }

 private:
  Handler handler_;
};

}  // namespace

asio::awaitable<CallOutcome> NativeCall(NativeChannel& channel, std::string_view path,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        const google::protobuf::MessageLite& request,
                                        const CallOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = std::make_unique<H2Stream>();
  stream->path = path;
  // Only the address is kept, so the message must stay alive and unchanged until the outcome
  // arrives; a change would also make request_size wrong.
  stream->request = &request;
  stream->request_size = request.ByteSizeLong();
  stream->deadline = deadline;
  stream->metadata = opts.metadata;
  stream->want_metadata = opts.received != nullptr;
  stream->wait_for_ready = opts.wait_for_ready;
  // Asio calls this with the handler that resumes the coroutine. The completion is attached before
  // Run, because Run may finish the stream at once, for instance after Shutdown.
  auto initiate = [&channel](auto handler, std::unique_ptr<H2Stream> s) {
    s->completion = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
    channel.Run(std::move(s));
  };
  CallOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(CallOutcome)>(
      initiate, asio::use_awaitable, std::move(stream));
  // The time counted runs from before the stream was built, so it includes any wait for a
  // connection and the hop back to the caller's executor.
  CountCall(path, outcome.code, start);
  co_return outcome;
}

}  // namespace tav::rpc
