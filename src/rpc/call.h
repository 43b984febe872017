#pragma once
// One unary call, awaited from a coroutine, over the transport of the backend the client picks for it:
// the native transport (rpc/native_call.h), or the library's generated callback stubs, whose
// completion gRPC reports on a thread of its own and which is posted back to the awaiting coroutine's
// executor.
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/opctx/context.h"
#include "rpc/call_options.h"
#include "rpc/native_call.h"
#include "rpc/rpc_client.h"
#include "rpc/targets.h"

namespace tav::rpc {

namespace asio = boost::asio;

// Applies the deadline and options of one call to its gRPC context.
void PrepareContext(grpc::ClientContext& ctx, const CallContext& call,
                    std::chrono::milliseconds client_timeout, const CallOptions& opts);

// The server's initial and trailing metadata of a finished call.
void CopyReceivedMetadata(const grpc::ClientContext& ctx, Metadata& out);

// The error a failed call returns: its status, recoverable with errors::RpcStatusOf.
inline errors::Error StatusToError(const grpc::Status& s) {
  return errors::NewRpcError(static_cast<int>(s.error_code()), s.error_message());
}

// Performs one unary call: start(stub, ctx, req, resp, on_done) issues it on the generated callback
// stub (stub->async()->Method(ctx, req, resp, on_done)). The call context and options are copied;
// the request is not, so it must outlive the awaitable, as it does when the call is awaited in the
// expression that makes it (co_await client.Method(ctx, req)).
template <class Stub, class Resp, class Req, class Start>
asio::awaitable<errors::Result<Resp>> UnaryCall(std::shared_ptr<const Backend> backend, RpcClient& client,
                                                CallContext call, const Req& req, CallOptions opts,
                                                Start start) {
  struct State {
    grpc::ClientContext ctx;
    Resp resp;
    std::shared_ptr<const Backend> backend;  // keeps the channel until the call ends
  };
  auto state = std::make_shared<State>();
  state->backend = std::move(backend);
  PrepareContext(state->ctx, call, client.Timeout(), opts);
  auto* stub = static_cast<Stub*>(state->backend->stub.get());

  grpc::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // gRPC takes a copyable std::function; the handler is move-only, so it waits here.
        struct Pending {
          Handler handler;
          decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                asio::execution::outstanding_work.tracked)) work;
        };
        auto ex = asio::get_associated_executor(handler);
        auto pending = std::make_shared<Pending>(
            Pending{std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)});
        start(stub, &state->ctx, &req, &state->resp, [pending, state](grpc::Status s) mutable {
          // The work guard is released on the awaiting side, after the handler: this gRPC thread
          // must hold no reference to the io_context once the caller may have resumed, since the
          // caller may then end and the io_context with it before this callback has returned.
          // The call's state (and with it the channel) goes along too: the last reference to a
          // channel must not be dropped on a gRPC thread. Releasing the last channel that uses
          // gRPC's shared callback queue from one of that queue's own threads shuts the queue down
          // from inside it, and gRPC 1.51 then frees the queue twice (AddressSanitizer: double free
          // in grpc_cq_internal_unref).
          auto ex = asio::prefer(pending->work, asio::execution::outstanding_work.untracked);
          asio::post(ex, [pending, state = std::move(state), s = std::move(s)]() mutable {
            auto work = std::move(pending->work);
            std::move(pending->handler)(std::move(s));
          });
        });
      },
      asio::use_awaitable);

  if (opts.received) CopyReceivedMetadata(state->ctx, *opts.received);
  if (!status.ok()) co_return errors::Fail(StatusToError(status));
  co_return std::move(state->resp);
}

// The same call over the native transport; path is the method's, of static storage.
template <class Resp>
asio::awaitable<errors::Result<Resp>> NativeUnaryCall(
    std::shared_ptr<const Backend> backend, std::string_view path,
    std::optional<std::chrono::steady_clock::time_point> deadline, const google::protobuf::MessageLite& req,
    CallOptions opts) {
  CallOutcome outcome = co_await NativeCall(*backend->native, path, deadline, req, opts);
  if (opts.received) *opts.received = std::move(outcome.received);
  if (outcome.code != 0)
    co_return errors::Fail(errors::NewRpcError(outcome.code, std::move(outcome.message)));
  Resp resp;
  const size_t size = outcome.body.size() - outcome.body_offset;
  if (!resp.ParseFromArray(outcome.body.data() + outcome.body_offset, static_cast<int>(size))) {
    co_return errors::Fail(errors::NewRpcError(kInternal, "Failed to parse the reply message"));
  }
  co_return resp;
}

// A call that found no backend.
errors::Error NoBackendError(const RpcClient& client);

// A unary method of a generated stub as its callback interface (Stub::async) offers it. Naming the
// method through this type picks its std::function overload among the generated ones.
template <class Stub, class Req, class Resp>
using AsyncMethod = void (Stub::async::*)(grpc::ClientContext*, const Req*, Resp*,
                                          std::function<void(grpc::Status)>);

template <class Resp>
asio::awaitable<errors::Result<Resp>> FailedCall(errors::Error err) {
  co_return errors::Fail(std::move(err));
}

// One call of a method of the client's stubs:
//   Unary<Stub>(client, &Stub::async::Method, "/package.Service/Method", call, req, opts)
// over the transport of the backend picked for it.
template <class Stub, class Req, class Resp>
asio::awaitable<errors::Result<Resp>> Unary(RpcClient& client, AsyncMethod<Stub, Req, Resp> method,
                                            std::string_view path, const CallContext& call, const Req& req,
                                            const CallOptions& opts) {
  std::shared_ptr<const Backend> backend = client.Pick();
  if (!backend) return FailedCall<Resp>(NoBackendError(client));
  if (backend->native) {
    const auto deadline = CallDeadline(call.deadline, opts.timeout.value_or(client.Timeout()),
                                       std::chrono::steady_clock::now());
    return NativeUnaryCall<Resp>(std::move(backend), path, deadline, req, opts);
  }
  return UnaryCall<Stub, Resp>(std::move(backend), client, call, req, opts,
                               [method](Stub* s, auto... args) { (s->async()->*method)(args...); });
}

// The request and response types of a method of a client interface (&Management::QueryTavType), for
// implementations that declare their overrides from the interface's own signatures.
template <class M>
struct MethodTypes;
template <class C, class Resp, class Req>
struct MethodTypes<boost::asio::awaitable<errors::Result<Resp>> (C::*)(const CallContext&, const Req&,
                                                                       const CallOptions&)> {
  using Request = Req;
  using Response = Resp;
};
template <auto M>
using RequestOf = typename MethodTypes<decltype(M)>::Request;
template <auto M>
using ResponseOf = typename MethodTypes<decltype(M)>::Response;

}  // namespace tav::rpc
