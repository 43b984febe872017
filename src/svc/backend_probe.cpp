/*
 * Tells how many of a backend's addresses take a connection now, without sending a request of the
 * service itself. New stores either a gRPC target text or an address list; for etcd, a watcher's
 * callback replaces the list later, which is why the list sits behind the mutex. Check follows one
 * of two paths: a target text goes to a fresh gRPC channel on the blocking pool, while a list is
 * copied once and each address gets its own TCP attempt on the caller's strand. The target text is
 * set only in New, before the object is handed out, so it is read without the lock.
 */
#include "svc/backend_probe.h"

#include <grpcpp/grpcpp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/run_all.h"
#include "rpc/etcd_watcher.h"
#include "rpc/targets.h"

namespace tav::svc {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Failures come back as values, not exceptions. This matters for the || races below: they wait for
// the first operation that does not throw, so a thrown refusal would leave them waiting for the
// timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Whether a TCP connection to "host:port" is taken before the bound passes; the error says why not.
// Runs on a strand (its waits race a timer).
asio::awaitable<errors::Error> Connect(std::string address, std::chrono::milliseconds bound) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80", and the brackets are then dropped for the resolver.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return errors::Errorf("{}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);

  auto ex = co_await asio::this_coro::executor;
  // One expiry covers both phases: with a bound of 1000 ms and 300 ms spent on resolving, 700 ms
  // are left for connecting.
  asio::steady_timer timer(ex, bound);
  tcp::resolver resolver(ex);
  // Index 0 is the resolver, index 1 the timer. The loser is cancelled, which ends its wait but
  // leaves the timer's expiry as set, so the timer can be waited on again below.
  auto resolved = co_await (resolver.async_resolve(host, port, kTuple) || timer.async_wait(kTuple));
  if (resolved.index() == 1) co_return errors::Errorf("{}: no address within {} ms", address, bound.count());
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return errors::Errorf("{}: {}", address, rec.message());
  tcp::socket socket(ex);
  // Tries the resolved endpoints one after another until one accepts, all within the time that is
  // left.
  auto connected = co_await (asio::async_connect(socket, endpoints, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1)
    co_return errors::Errorf("{}: no connection within {} ms", address, bound.count());
  auto [cec, ep] = std::get<0>(connected);
  if (cec) co_return errors::Errorf("{}: {}", address, cec.message());
  // The connection was already taken, which is the answer, so a failing shutdown changes nothing.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return errors::Error();
}

asio::awaitable<void> ConnectInto(std::string address, std::chrono::milliseconds bound, errors::Error* out) {
  *out = co_await Connect(std::move(address), bound);
}

}  // namespace

errors::Result<std::unique_ptr<BackendProbe>> BackendProbe::New(const rpc::RpcClientConf& conf) {
  auto targets = rpc::TargetsOf(conf);
  if (!targets) return errors::Fail(targets.error());
  std::unique_ptr<BackendProbe> p(new BackendProbe());
  switch (targets->kind) {
    case rpc::Targets::Kind::kFixed:
      p->addresses_ = targets->addresses;
      break;
    case rpc::Targets::Kind::kTarget:
      p->target_ = targets->target;
      break;
    case rpc::Targets::Kind::kEtcd: {
      // The callback may keep a plain pointer: the object stays at its heap address, and the
      // destructor drops the watcher first.
      BackendProbe* self = p.get();
      p->etcd_ =
          std::make_unique<rpc::EtcdWatcher>(targets->etcd, [self](std::vector<std::string> addresses) {
            std::lock_guard lock(self->mu_);
            self->addresses_ = std::move(addresses);
          });
      p->etcd_->Start();
      break;
    }
  }
  return p;
}

BackendProbe::~BackendProbe() {
  // The watcher calls back into this object: it stops before the members go.
  etcd_.reset();
}

std::vector<std::string> BackendProbe::Addresses() const {
  if (!target_.empty()) return {target_};
  std::lock_guard lock(mu_);
  return addresses_;
}

asio::awaitable<BackendProbe::Result> BackendProbe::Check(std::chrono::milliseconds bound,
                                                          asio::thread_pool& blocking) {
  Result r;
  if (!target_.empty()) {
    // gRPC resolves and connects the target itself; its wait blocks, so it waits on the blocking pool.
    // A channel of its own each time, with subchannels of its own: a channel that failed before would
    // wait out its reconnection backoff (up to minutes) and report a backend that is back as gone.
    r.endpoints = 1;
    // The closure holds its own copies of the target and the bound, since it runs on a thread of
    // another pool.
    auto wait = [target = target_, bound]() -> asio::awaitable<bool> {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
      // The deadline is computed once a pool thread runs this, so time spent queued does not count
      // against the bound.
      co_return channel->WaitForConnected(std::chrono::system_clock::now() + bound);
    };
    auto on_blocking = asio::co_spawn(blocking, wait, asio::use_awaitable);
    const bool ready = co_await std::move(on_blocking);
    if (ready) {
      r.reachable = 1;
    } else {
      r.err = errors::Errorf("{}: no connection within {} ms", target_, bound.count());
    }
    co_return r;
  }
  // One snapshot serves the whole check, so the counts and slots agree even if etcd replaces the
  // list meanwhile.
  const std::vector<std::string> addresses = Addresses();
  r.endpoints = addresses.size();
  if (addresses.empty()) {
    r.err = errors::Error::New(etcd_ ? "no backend address registered in etcd" : "no backend address");
    if (etcd_) {
      // With no address, the watcher's last error is preferred to the general text, as it names
      // the cause.
      if (auto cause = etcd_->LastError()) r.err = errors::Wrap(cause, "no backend address from etcd");
    }
    co_return r;
  }
  // Sized before any attempt starts: each attempt keeps a pointer to its slot, so the vector must
  // not grow.
  std::vector<errors::Error> errs(addresses.size());
  std::vector<asio::awaitable<void>> tries;
  for (size_t i = 0; i < addresses.size(); ++i) tries.push_back(ConnectInto(addresses[i], bound, &errs[i]));
  co_await runtime::RunAll(std::move(tries));
  for (const auto& e : errs) {
    if (!e) ++r.reachable;
  }
  // One reachable address is enough for success. If three addresses all fail, the error of the
  // first one listed is reported.
  if (r.reachable == 0) r.err = errs.front();
  co_return r;
}

}  // namespace tav::svc
