#pragma once
// The common handler pattern: bind the request into the route's request record, build the route's
// logic with the request's operation context and the service context, call its operation, and
// answer with the route's reply kind. A route is then one row of the route table:
//
//   {"GET", "/tavtype", Serve<&logic::TavTypeGetLogic::TavTypeGet, http::reply::Text>(svc), kBoth},
//
// The logic class is built as Logic(const opctx::Context&, const svc::ServiceContext&) and takes from
// the service context what it uses. Its operation takes nothing (routes without a request record),
// the request record, or the record and the request itself (routes that read the body on their own).
// A reply kind is called with the operation's result, and with the route's version as well when it
// takes one (the version-2 twin of a route departs from it only where the route list says so).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/errors/error.h"
#include "core/http/binder.h"
#include "core/http/reply_kinds.h"
#include "core/http/router.h"

namespace tav::svc {
struct ServiceContext;
}

namespace tav::handler {

enum class Version { kV1, kV2 };

// Makes the handler of a route for one version.
using HandlerMaker = std::function<http::Handler(Version)>;

namespace detail {

template <class Op>
struct OpTraits;
template <class L, class R>
struct OpTraits<boost::asio::awaitable<R> (L::*)()> {
  using Logic = L;
  using Request = void;
  static constexpr bool kTakesRaw = false;
};
template <class L, class R, class Q>
struct OpTraits<boost::asio::awaitable<R> (L::*)(const Q&)> {
  using Logic = L;
  using Request = Q;
  static constexpr bool kTakesRaw = false;
};
template <class L, class R, class Q>
struct OpTraits<boost::asio::awaitable<R> (L::*)(const Q&, http::RequestContext&)> {
  using Logic = L;
  using Request = Q;
  static constexpr bool kTakesRaw = true;
};

template <class Reply, class Result>
http::Response Answer(const Result& result, Version v) {
  if constexpr (std::is_invocable_v<const Reply&, const Result&, Version>) {
    return Reply{}(result, v);
  } else {
    return Reply{}(result);
  }
}

}  // namespace detail

template <auto Op, class Reply>
HandlerMaker Serve(std::shared_ptr<const svc::ServiceContext> svc) {
  using Traits = detail::OpTraits<decltype(Op)>;
  using Logic = typename Traits::Logic;
  using Request = typename Traits::Request;
  return [svc = std::move(svc)](Version v) -> http::Handler {
    return [svc, v](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
      if constexpr (std::is_void_v<Request>) {
        Logic logic(ctx, *svc);
        auto result = co_await (logic.*Op)();
        co_return detail::Answer<Reply>(result, v);
      } else {
        Request req;
        if (auto err = http::Bind(ctx, req)) co_return http::ErrorReply(err);
        Logic logic(ctx, *svc);
        if constexpr (Traits::kTakesRaw) {
          auto result = co_await (logic.*Op)(req, ctx);
          co_return detail::Answer<Reply>(result, v);
        } else {
          auto result = co_await (logic.*Op)(req);
          co_return detail::Answer<Reply>(result, v);
        }
      }
    };
  };
}

}  // namespace tav::handler
