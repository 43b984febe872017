// Unary calls per second and client CPU per call of three client styles under concurrent load:
//   native:   the gateway's client on its own HTTP/2 transport (Transport: native), driven by the
//             io_context's threads;
//   callback: the gateway's client on the library's transport (generated callback stubs, completion
//             posted to the coroutine);
//   cq:       a completion-queue client whose own threads drain the queue and post completions.
// All await QueryTavType from C coroutines on one io_context run by two threads.
//
//   rpc_client_bench serve trivial|fake        serves on 127.0.0.1 and prints the port
//   rpc_client_bench call ADDR STYLE C SECONDS prints "STYLE calls_per_s cpu_us_per_call"
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "management.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/management.h"

namespace asio = boost::asio;
namespace mpb = orvel::service::tav::management;
using tav::errors::Result;

namespace {

class TrivialManagement final : public mpb::Management::CallbackService {
  grpc::ServerUnaryReactor* QueryTavType(grpc::CallbackServerContext* ctx, const mpb::QueryTavTypeRequest*,
                                         mpb::QueryTavTypeResponse* resp) override {
    resp->set_tavtype("tav");
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

int Serve(const std::string& kind) {
  if (kind == "fake") {
    auto fake = tav::fakeplatform::FakePlatform::Start({});
    if (!fake) {
      std::cerr << fake.error().Text() << "\n";
      return 1;
    }
    std::cout << (*fake)->GrpcPort() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  TrivialManagement service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  std::cout << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  return 0;
}

// The completion-queue style: each call is a tag; the queue's threads post its completion.
class CqClient {
 public:
  CqClient(std::shared_ptr<grpc::Channel> channel, int threads) : stub_(mpb::Management::NewStub(channel)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        void* tag;
        bool ok;
        while (cq_.Next(&tag, &ok)) static_cast<Tag*>(tag)->Done();
      });
    }
  }
  ~CqClient() {
    cq_.Shutdown();
    for (auto& t : threads_) t.join();
  }

  asio::awaitable<Result<mpb::QueryTavTypeResponse>> QueryTavType(const mpb::QueryTavTypeRequest& req) {
    auto call = std::make_shared<Call>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    grpc::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
        [&](auto handler) {
          using H = decltype(handler);
          struct Pending : Tag {
            H h;
            std::shared_ptr<Call> call;
            Pending(H h, std::shared_ptr<Call> c) : h(std::move(h)), call(std::move(c)) {}
            void Done() override {
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [self = std::unique_ptr<Pending>(this)]() mutable {
                std::move(self->h)(std::move(self->call->status));
              });
            }
          };
          auto* p = new Pending(std::move(handler), call);
          auto reader = stub_->PrepareAsyncQueryTavType(&call->ctx, req, &cq_);
          reader->StartCall();
          reader->Finish(&call->resp, &call->status, p);
          call->reader = std::move(reader);
        },
        asio::use_awaitable);
    if (!status.ok()) co_return tav::errors::Fail(tav::rpc::StatusToError(status));
    co_return std::move(call->resp);
  }

 private:
  struct Tag {
    virtual ~Tag() = default;
    virtual void Done() = 0;
  };
  struct Call {
    grpc::ClientContext ctx;
    mpb::QueryTavTypeResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<mpb::QueryTavTypeResponse>> reader;
  };
  std::unique_ptr<mpb::Management::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::thread> threads_;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Call(const std::string& addr, const std::string& style, int concurrency, double seconds) {
  asio::io_context io;
  // Running before the client is made: the native transport connects on these threads.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::shared_ptr<tav::rpc::Management> callback;
  std::unique_ptr<CqClient> cq;
  if (style == "callback" || style == "native") {
    tav::rpc::RpcClientConf conf;
    conf.Endpoints = {addr};
    conf.Transport = style == "native" ? "native" : "library";
    auto m = tav::rpc::MakeManagement(conf, io.get_executor());
    if (!m) {
      std::cerr << m.error().Text() << "\n";
      io.stop();
      for (auto& t : threads) t.join();
      return 1;
    }
    callback = *m;
  } else {
    cq = std::make_unique<CqClient>(grpc::CreateChannel("ipv4:" + addr, grpc::InsecureChannelCredentials()),
                                    2);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0}, errors{0};
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          mpb::QueryTavTypeRequest req;
          while (!stop.load(std::memory_order_relaxed)) {
            bool ok = callback ? static_cast<bool>(co_await callback->QueryTavType({}, req))
                               : static_cast<bool>(co_await cq->QueryTavType(req));
            (ok ? calls : errors).fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  // Warm up, then measure a window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t c0 = calls.load();
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  uint64_t c1 = calls.load();
  double cpu1 = CpuSeconds();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  // The native transport's connections keep the io_context busy for as long as they are open.
  io.stop();
  for (auto& t : threads) t.join();
  double n = static_cast<double>(c1 - c0);
  std::printf("%s %.0f %.1f%s\n", style.c_str(), n / wall, n > 0 ? (cpu1 - cpu0) / n * 1e6 : 0.0,
              errors.load() ? " (errors)" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "serve") return Serve(a[1]);
  if (a.size() == 5 && a[0] == "call") return Call(a[1], a[2], std::stoi(a[3]), std::stod(a[4]));
  std::cerr
      << "usage: rpc_client_bench serve trivial|fake | call ADDR native|callback|cq CONCURRENCY SECONDS\n";
  return 2;
}
