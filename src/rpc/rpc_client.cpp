#include "rpc/rpc_client.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <set>
#include <thread>

#include "rpc/call_metrics.h"
#include "rpc/etcd_watcher.h"
#include "rpc/native_channel.h"

namespace tav::rpc {

namespace {

// gRPC takes Abseil mutexes many times per call, and the Abseil the system's packages ship checks
// every acquisition for lock-order cycles (a debugging aid kept on in that build): graph upkeep on
// each lock, a few per cent of a call's CPU. Switched off once, before the first channel is made.
void StopMutexCycleChecks() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

RpcClient::RpcClient(std::string service, StubMaker make_stub, std::chrono::milliseconds timeout, bool native,
                     boost::asio::any_io_executor io)
    : service_(std::move(service)),
      make_stub_(std::move(make_stub)),
      timeout_(timeout),
      native_(native),
      io_(std::move(io)),
      backends_(std::make_shared<const Snapshot>()) {}

RpcClient::~RpcClient() {
  // The watcher calls back into this object: stop it before the members go.
  watcher_.reset();
}

errors::Result<std::shared_ptr<RpcClient>> RpcClient::New(const RpcClientConf& conf, std::string service,
                                                          StubMaker make_stub,
                                                          std::chrono::milliseconds dial_wait,
                                                          boost::asio::any_io_executor io) {
  StopMutexCycleChecks();
  auto targets = TargetsOf(conf);
  if (!targets) return errors::Fail(targets.error());
  const bool native = conf.Transport == "native";
  if (native && !io)
    return errors::Fail(fmt::format("rpc client for {}: the native transport needs an executor", service));
  if (native && targets->kind == Targets::Kind::kTarget) {
    // The native transport resolves names itself: a target text becomes its addresses.
    auto addresses = NativeTargetAddresses(targets->target);
    if (!addresses) return errors::Fail(addresses.error());
    targets->kind = Targets::Kind::kFixed;
    targets->addresses = std::move(*addresses);
  }
  std::shared_ptr<RpcClient> client(new RpcClient(std::move(service), std::move(make_stub),
                                                  std::chrono::milliseconds(conf.Timeout), native,
                                                  std::move(io)));
  auto deadline = std::chrono::steady_clock::now() + dial_wait;

  switch (targets->kind) {
    case Targets::Kind::kFixed:
      if (native) {
        for (const auto& address : targets->addresses) {
          if (auto channel = NativeChannel::New(client->io_, address); !channel)
            return errors::Fail(channel.error());
        }
      }
      client->SetAddresses(targets->addresses);
      break;
    case Targets::Kind::kTarget: {
      auto snapshot = std::make_shared<Snapshot>();
      snapshot->push_back(client->MakeBackend(targets->target, true));
      client->backends_ = std::move(snapshot);
      break;
    }
    case Targets::Kind::kEtcd: {
      RpcClient* self = client.get();
      client->watcher_ = std::make_unique<EtcdWatcher>(
          targets->etcd, [self](std::vector<std::string> addresses) { self->SetAddresses(addresses); });
      client->watcher_->Start();
      if (!conf.NonBlock && !client->watcher_->WaitFirstRead(deadline)) {
        errors::Error cause = client->watcher_->LastError();
        return errors::Fail(errors::Errorf("rpc dial: no ready connection for {}: {}", client->service_,
                                           cause ? cause : errors::Error::New("etcd did not answer")));
      }
      break;
    }
  }
  if (!conf.NonBlock && !client->WaitReady(deadline)) {
    return errors::Fail(fmt::format("rpc dial: no ready connection for {}", client->service_));
  }
  return client;
}

std::shared_ptr<const Backend> RpcClient::MakeBackend(const std::string& address, bool raw_target) const {
  auto b = std::make_shared<Backend>();
  b->address = address;
  if (native_) {
    auto channel = NativeChannel::New(io_, address);
    if (!channel) return nullptr;
    b->native = std::move(*channel);
    b->native->Connect();  // connect now rather than on the first call
    return b;
  }
  grpc::ChannelArguments args;
  // Each address has a channel of its own; gRPC would otherwise share one TCP connection between
  // equal channels, and the balancing here is over addresses.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target = raw_target ? address : "ipv4:" + address;
  // Names other than IPv4 literals go through gRPC's own resolver.
  if (!raw_target && address.find_first_not_of("0123456789.:") != std::string::npos) target = address;
  b->channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      target, grpc::InsecureChannelCredentials(), args, CallMetricsInterceptors());
  b->channel->GetState(true);  // connect now rather than on the first call
  b->stub = make_stub_(b->channel);
  return b;
}

void RpcClient::SetAddresses(const std::vector<std::string>& addresses) {
  std::shared_ptr<const Snapshot> old;
  {
    std::shared_lock lock(mu_);
    old = backends_;
  }
  auto next = std::make_shared<Snapshot>();
  for (const auto& address : addresses) {
    std::shared_ptr<const Backend> found;
    for (const auto& b : *old) {
      if (b->address == address) found = b;
    }
    if (!found) found = MakeBackend(address, false);
    if (found) next->push_back(std::move(found));
  }
  std::set<std::string> before, after(addresses.begin(), addresses.end());
  for (const auto& b : *old) before.insert(b->address);
  size_t added = 0, removed = 0;
  after.clear();
  for (const auto& b : *next) after.insert(b->address);
  for (const auto& a : after) added += before.contains(a) ? 0 : 1;
  for (const auto& a : before) removed += after.contains(a) ? 0 : 1;
  CountDiscovery(service_, added, removed, next->size());
  std::unique_lock lock(mu_);
  backends_ = std::move(next);
}

std::vector<std::string> RpcClient::Addresses() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& b : *backends_) out.push_back(b->address);
  return out;
}

std::shared_ptr<const Backend> RpcClient::Pick() {
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot = backends_;
  }
  const size_t n = snapshot->size();
  if (n == 0) {
    CountNoBackend(service_);
    return nullptr;
  }
  const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    const auto& b = (*snapshot)[(start + i) % n];
    if (!Failing(*b)) return b;
  }
  // Every connection has failed: let the call report it.
  return (*snapshot)[start % n];
}

bool RpcClient::Failing(const Backend& b) {
  return b.native ? b.native->Failing() : b.channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
}

bool RpcClient::IsReady(const Backend& b) {
  return b.native ? b.native->Ready() : b.channel->GetState(true) == GRPC_CHANNEL_READY;
}

bool RpcClient::WaitReady(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::shared_ptr<const Snapshot> snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot = backends_;
    }
    for (const auto& b : *snapshot) {
      if (IsReady(*b)) return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Short waits: new addresses may arrive from etcd meanwhile.
    if (snapshot->empty() || native_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
    const auto& first = (*snapshot)[0];
    first->channel->WaitForStateChange(first->channel->GetState(false),
                                       std::chrono::system_clock::now() + step);
  }
}

}  // namespace tav::rpc
