/*
 * Runs one thread that keeps a list of backend addresses in step with etcd. Run opens one Session
 * after another, moving to the next host each time and pausing in between; Session logs in if a
 * user is set, reads the prefix, then applies watch events to its own key map. Publish turns that
 * map into the address list and calls on_update_ when it changed. mu_ guards the flags, the last
 * error, the published list and current_, the call the destructor cancels to free a blocked
 * thread.
 */
#include "rpc/etcd_watcher.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <set>

#include "etcd/rpc.grpc.pb.h"
#include "rpc/call_metrics.h"
#include "rpc/targets.h"

namespace tav::rpc {

namespace {

std::shared_ptr<grpc::Channel> EtcdChannel(const std::string& host) {
  grpc::ChannelArguments args;
  // A watch is one long stream: keepalive pings notice a peer that vanished without closing it.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  return grpc::CreateCustomChannel(host, grpc::InsecureChannelCredentials(), args);
}

errors::Error StatusError(std::string_view what, const grpc::Status& s) {
  return errors::Errorf("etcd {}: {}", what, errors::NewRpcError(s.error_code(), s.error_message()));
}

}  // namespace

EtcdWatcher::EtcdWatcher(EtcdConf conf, OnUpdate on_update)
    : conf_(std::move(conf)), on_update_(std::move(on_update)) {}

// The flag and the cancel share one lock with Track, so a call is either cancelled here or refused
// there, and the join does not wait on an open stream.
EtcdWatcher::~EtcdWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (current_) current_->TryCancel();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EtcdWatcher::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool EtcdWatcher::WaitFirstRead(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return first_read_ || stopping_; }) && first_read_;
}

errors::Error EtcdWatcher::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// Null clears the slot and is accepted even while stopping, so the destructor cannot cancel a
// context that is already gone.
bool EtcdWatcher::Track(grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  if (stopping_ && ctx) return false;
  current_ = ctx;
  return true;
}

void EtcdWatcher::Run() {
  size_t next_host = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Two hosts are used in the order 0, 1, 0, 1. Hosts must not be empty, as its size is the
    // divisor.
    const std::string& host = conf_.Hosts[next_host++ % conf_.Hosts.size()];
    errors::Error err = Session(EtcdChannel(host));
    std::unique_lock lock(mu_);
    if (stopping_) return;
    CountWatchRestart(conf_.Key);
    last_error_ = err;
    // Waiting on cv_ instead of sleeping lets the destructor end the pause at once.
    cv_.wait_for(lock, kRetryPause, [this] { return stopping_; });
  }
}

errors::Error EtcdWatcher::Session(const std::shared_ptr<grpc::Channel>& channel) {
  std::string token;
  if (!conf_.User.empty()) {
    auto auth = etcdserverpb::Auth::NewStub(channel);
    etcdserverpb::AuthenticateRequest req;
    req.set_name(conf_.User);
    req.set_password(conf_.Pass);
    etcdserverpb::AuthenticateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    if (!Track(&ctx)) return {};
    grpc::Status s = auth->Authenticate(&ctx, req, &resp);
    Track(nullptr);
    if (!s.ok()) return StatusError("authenticate", s);
    token = resp.token();
  }

  const std::string range_end = PrefixRangeEnd(conf_.Key);
  std::map<std::string, std::string> kvs;
  int64_t revision = 0;
  {
    auto kv = etcdserverpb::KV::NewStub(channel);
    etcdserverpb::RangeRequest req;
    req.set_key(conf_.Key);
    req.set_range_end(range_end);
    etcdserverpb::RangeResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    if (!token.empty()) ctx.AddMetadata("token", token);
    if (!Track(&ctx)) return {};
    grpc::Status s = kv->Range(&ctx, req, &resp);
    Track(nullptr);
    if (!s.ok()) return StatusError("read " + conf_.Key, s);
    for (const auto& item : resp.kvs()) kvs[item.key()] = item.value();
    revision = resp.header().revision();
  }
  // The callback runs before first_read_ is set, so whoever WaitFirstRead wakes finds the
  // addresses delivered.
  Publish(kvs);
  {
    std::lock_guard lock(mu_);
    last_error_ = {};
    first_read_ = true;
  }
  cv_.notify_all();

  auto watch = etcdserverpb::Watch::NewStub(channel);
  grpc::ClientContext ctx;
  if (!token.empty()) ctx.AddMetadata("token", token);
  if (!Track(&ctx)) return {};
  auto stream = watch->Watch(&ctx);
  etcdserverpb::WatchRequest create;
  auto* cr = create.mutable_create_request();
  cr->set_key(conf_.Key);
  cr->set_range_end(range_end);
  // A read at revision 41 is followed by a watch from 42, so a change made between the two calls
  // is still reported.
  cr->set_start_revision(revision + 1);
  errors::Error err;
  if (stream->Write(create)) {
    etcdserverpb::WatchResponse resp;
    while (stream->Read(&resp)) {
      if (resp.canceled()) {
        // A compacted start revision or a lost permission: read everything again.
        err =
            errors::Error::New(fmt::format("etcd watch of {} canceled: {}", conf_.Key, resp.cancel_reason()));
        ctx.TryCancel();
        break;
      }
      if (resp.events_size() == 0) continue;
      for (const auto& ev : resp.events()) {
        if (ev.type() == mvccpb::Event::PUT) {
          kvs[ev.kv().key()] = ev.kv().value();
        } else {
          kvs.erase(ev.kv().key());
        }
      }
      // Published once per response, after all its events, so changes that arrive together make
      // one update.
      Publish(kvs);
    }
  }
  stream->WritesDone();
  grpc::Status s = stream->Finish();
  Track(nullptr);
  // The reason etcd gave for a cancel goes first; after our own TryCancel the stream's status
  // would not carry it.
  if (err) return err;
  return s.ok() ? errors::Error::New("etcd watch of " + conf_.Key + " ended")
                : StatusError("watch " + conf_.Key, s);
}

// Two keys may hold the same address: it is listed once, and stays listed when only one of the
// keys is deleted.
void EtcdWatcher::Publish(const std::map<std::string, std::string>& kvs) {
  std::set<std::string> unique;
  for (const auto& [key, value] : kvs) {
    if (!value.empty()) unique.insert(value);
  }
  std::vector<std::string> addresses(unique.begin(), unique.end());
  {
    std::lock_guard lock(mu_);
    // Without published_once_ an empty first read would equal the initial published_ and never be
    // reported.
    if (published_once_ && addresses == published_) return;
    published_ = addresses;
    published_once_ = true;
  }
  // Called with mu_ released, so the callback may use LastError without a deadlock.
  on_update_(std::move(addresses));
}

}  // namespace tav::rpc
