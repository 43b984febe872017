/*
 * Gives tests an etcd to talk to and a way to edit its keys. The constructor either borrows the
 * address named in the environment, or builds a command line once and launches a child process
 * from it. A pid_ above zero means a child of this object is running, and an empty args_ marks a
 * borrowed server, which is why stopping and starting do nothing to one. Put, Delete and
 * DeletePrefix go through a stub on address_ and turn a failed status into an exception.
 */
#include "integration/rpc/etcd_server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "etcd/rpc.grpc.pb.h"
#include "rpc/targets.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace tav::rpc::testing {

namespace {

std::unique_ptr<etcdserverpb::KV::Stub> Kv(const std::string& address) {
  return etcdserverpb::KV::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

// A successful reply is enough, even when the key does not exist, so an empty store counts as
// ready. The 500 ms deadline keeps one probe from using up the caller's whole wait.
bool Answers(const std::string& address) {
  etcdserverpb::RangeRequest req;
  req.set_key("probe");
  etcdserverpb::RangeResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  return Kv(address)->Range(&ctx, req, &resp).ok();
}

void Check(const grpc::Status& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(fmt::format("etcd {}: {}", what, s.error_message()));
}

}  // namespace

EtcdServer::EtcdServer(bool own) {
  // A variable set to empty text counts as unset and leads to a private server.
  if (const char* env = std::getenv("TAV_TEST_ETCD"); !own && env && *env) {
    address_ = env;
    if (address_.starts_with("http://")) address_ = address_.substr(7);
    return;
  }
  std::string templ = (std::filesystem::temp_directory_path() / "tav-etcd-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  dir_ = templ;
  const int client = support::FreeLoopbackPort();
  const int peer = support::FreeLoopbackPort();
  address_ = fmt::format("127.0.0.1:{}", client);
  const std::string client_url = fmt::format("http://127.0.0.1:{}", client);
  const std::string peer_url = fmt::format("http://127.0.0.1:{}", peer);
  args_ = {"etcd",
           "--data-dir",
           dir_ + "/data",
           "--listen-client-urls",
           client_url,
           "--advertise-client-urls",
           client_url,
           "--listen-peer-urls",
           peer_url,
           "--initial-advertise-peer-urls",
           peer_url,
           "--initial-cluster",
           "default=" + peer_url,
           "--log-level",
           "error"};
  Launch();
}

void EtcdServer::Launch() {
  // argv points into this copy, which must stay alive and unchanged until the child has called
  // execvp.
  std::vector<std::string> args = args_;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/etcd.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Append mode keeps the output of earlier launches when the server is restarted.
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    ::execvp("etcd", argv.data());
    ::_exit(127);
  }
  if (auto up = support::WaitUntil([this] { return Answers(address_); }, std::chrono::seconds(20),
                                   "etcd to answer", std::chrono::milliseconds(100));
      !up) {
    throw std::runtime_error(std::string(up.message()) + "; see " + log);
  }
}

bool EtcdServer::Restart() {
  if (pid_ <= 0) return false;
  Stop();
  Start();
  return true;
}

void EtcdServer::Stop() {
  // Killing without waiting would leave a zombie and might leave the ports in use for the next
  // launch.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void EtcdServer::Start() {
  if (pid_ > 0 || args_.empty()) return;
  Launch();
}

EtcdServer::~EtcdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void EtcdServer::Put(const std::string& key, const std::string& value) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  etcdserverpb::PutResponse resp;
  grpc::ClientContext ctx;
  Check(Kv(address_)->Put(&ctx, req, &resp), "put");
}

void EtcdServer::Delete(const std::string& key) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  etcdserverpb::DeleteRangeResponse resp;
  grpc::ClientContext ctx;
  Check(Kv(address_)->DeleteRange(&ctx, req, &resp), "delete");
}

void EtcdServer::DeletePrefix(const std::string& prefix) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(prefix);
  // etcd deletes from key up to, but not including, range_end; for the prefix "p/" the usual end
  // is "p0".
  req.set_range_end(PrefixRangeEnd(prefix));
  etcdserverpb::DeleteRangeResponse resp;
  grpc::ClientContext ctx;
  Check(Kv(address_)->DeleteRange(&ctx, req, &resp), "delete");
}

}  // namespace tav::rpc::testing
