/*
 * Publishes a set of keys in etcd under one lease and keeps that lease alive from a background
 * thread. Registering obtains the lease, writes the keys and only then starts the thread, which
 * repeats the first two steps if the lease has expired. The mutex guards the lease id, the key
 * list and the closing flag, and is released during the keep-alive thread's network calls. Both
 * ways of ending set the same flag, wake the thread and join it; they differ in whether the lease
 * is then revoked.
 */
#include "etcd_registration.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "core/logger/logger.h"
#include "etcd/rpc.grpc.pb.h"

namespace tav::fakeplatform {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(3);

// The deadline is an absolute time and bounds the whole call, including the keep-alive stream.
// Without it a call to an unresponsive etcd could block indefinitely, and Close, which joins the
// keeper thread, would block with it.
void SetDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

errors::Error StatusError(std::string_view what, const grpc::Status& status) {
  return errors::Error::New(
      fmt::format("etcd {}: {} ({})", what, status.error_message(), static_cast<int>(status.error_code())));
}

}  // namespace

errors::Result<std::unique_ptr<EtcdRegistration>> EtcdRegistration::Register(const std::string& endpoint,
                                                                             std::vector<Entry> entries,
                                                                             int64_t ttl_seconds) {
  std::unique_ptr<EtcdRegistration> reg(new EtcdRegistration());
  reg->channel_ = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  reg->entries_ = std::move(entries);
  // A TTL below 1 is raised to 1, which also keeps the keep-alive interval above zero.
  reg->ttl_ = ttl_seconds < 1 ? 1 : ttl_seconds;
  if (auto err = reg->Grant()) return errors::Fail(err);
  if (auto err = reg->PutAll()) {
    // Some keys may already have been written; revoking the lease removes them.
    reg->Close();
    return errors::Fail(err);
  }
  // The raw pointer stays valid because the object lives on the heap and its destructor joins this
  // thread before the members go.
  reg->keeper_ = std::thread([r = reg.get()] { r->KeepAlive(); });
  return reg;
}

EtcdRegistration::~EtcdRegistration() { Close(); }

errors::Error EtcdRegistration::Grant() {
  auto lease = etcdserverpb::Lease::NewStub(channel_);
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_);
  etcdserverpb::LeaseGrantResponse resp;
  if (auto status = lease->LeaseGrant(&ctx, req, &resp); !status.ok())
    return StatusError("lease grant", status);
  if (!resp.error().empty()) return errors::Error::New("etcd lease grant: " + resp.error());
  std::lock_guard lock(mu_);
  lease_ = resp.id();
  return {};
}

errors::Error EtcdRegistration::PutAll() {
  auto kv = etcdserverpb::KV::NewStub(channel_);
  std::vector<std::string> keys;
  int64_t lease = 0;
  {
    // The id is copied out so that mu_ is not held during the puts.
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  for (const auto& e : entries_) {
    // A ClientContext serves a single call, so each put gets its own.
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    etcdserverpb::PutRequest req;
    // With lease 123 the prefix "management.rpc" becomes the key "management.rpc/123", so a new
    // lease means new keys.
    req.set_key(fmt::format("{}/{}", e.prefix, lease));
    req.set_value(e.value);
    req.set_lease(lease);
    etcdserverpb::PutResponse resp;
    if (auto status = kv->Put(&ctx, req, &resp); !status.ok()) return StatusError("put " + req.key(), status);
    keys.push_back(req.key());
  }
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
  return {};
}

void EtcdRegistration::KeepAlive() {
  auto lease_stub = etcdserverpb::Lease::NewStub(channel_);
  // Three renewals fit into one TTL: 10 seconds gives 3333 ms, 1 second gives 333 ms.
  const auto interval = std::chrono::milliseconds(ttl_ * 1000 / 3);
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so a close signalled while a call was running ends
  // the loop at once.
  while (!cv_.wait_for(lock, interval, [this] { return closing_; })) {
    const int64_t lease = lease_;
    lock.unlock();
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto stream = lease_stub->LeaseKeepAlive(&ctx);
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseKeepAliveResponse resp;
    const bool answered = stream->Write(req) && stream->Read(&resp);
    stream->WritesDone();
    const grpc::Status status = stream->Finish();
    // No answer says nothing about the lease itself, so it is kept and tried again after the next
    // interval.
    if (!answered) {
      logger::Errorf("fakeplatform: etcd keep-alive of lease {} failed: {}", lease, status.error_message());
    } else if (resp.ttl() <= 0) {
      // The lease ran out (etcd was away longer than its TTL): register again under a new one.
      logger::Infof("fakeplatform: etcd lease {} expired, registering again", lease);
      // Grant and PutAll lock mu_ themselves, so they must be called while this thread does not
      // hold it.
      auto err = Grant();
      if (!err) err = PutAll();
      if (err) logger::Errorf("fakeplatform: registering again failed: {}", err);
    }
    lock.lock();
  }
}

std::vector<std::string> EtcdRegistration::Keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

void EtcdRegistration::Abandon() {
  {
    std::lock_guard lock(mu_);
    // The flag is shared with Close, so whichever of the two runs first decides whether the lease
    // is revoked.
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  std::lock_guard lock(mu_);
  lease_ = 0;
}

void EtcdRegistration::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  // No lease was granted, as when Register failed in Grant, so there is nothing to revoke. The
  // keeper has been joined by now and can no longer change lease_.
  if (lease_ == 0) return;
  auto lease = etcdserverpb::Lease::NewStub(channel_);
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease_);
  etcdserverpb::LeaseRevokeResponse resp;
  if (auto status = lease->LeaseRevoke(&ctx, req, &resp); !status.ok()) {
    logger::Errorf("fakeplatform: etcd lease revoke failed: {}", status.error_message());
  }
}

}  // namespace tav::fakeplatform
