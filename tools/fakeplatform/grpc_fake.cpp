/*
 * Turns gRPC calls into lookups in the script without generated service stubs. GrpcFake builds a
 * table from path to method descriptor once, and CreateReactor gives each incoming call its own
 * UnaryCall. That object reads one message, decodes it through the descriptor, asks the shared
 * Script for a rule, records the call, then sends what Answer built, at once or after a timer. The
 * lookup comes before the recording, because recording moves the request away.
 */
#include "grpc_fake.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "management.pb.h"
#include "monitor.pb.h"

namespace tav::fakeplatform {

namespace pb = google::protobuf;
namespace json = boost::json;

namespace {

std::string ToString(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The type must be compiled into the program, since the generated factory finds prototypes for
// such types only. The factory keeps the prototype; the caller owns the new message.
std::unique_ptr<pb::Message> NewMessage(const pb::Descriptor* type) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<pb::Message>(proto->New());
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the scripted reply: a status, or a message from the rule's JSON (empty without a rule).
grpc::Status Answer(const pb::MethodDescriptor* method, const std::optional<Rule>& rule,
                    grpc::ByteBuffer& out) {
  // A non-zero code wins over a response in the same rule: code 14 with a response sends
  // UNAVAILABLE and no message.
  if (rule && rule->code != 0) return {static_cast<grpc::StatusCode>(rule->code), rule->message};
  auto reply = NewMessage(method->output_type());
  if (rule && rule->response) {
    const auto status = pb::util::JsonStringToMessage(json::serialize(*rule->response), reply.get());
    if (!status.ok()) return {grpc::StatusCode::INTERNAL, "scripted response: " + status.ToString()};
  }
  grpc::Slice slice(reply->SerializeAsString());
  out = grpc::ByteBuffer(&slice, 1);
  return grpc::Status::OK;
}

// Serves one call and owns itself: it must live on the heap and is deleted in OnDone, so every
// path has to reach Finish or StartWriteAndFinish exactly once.
class UnaryCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryCall(GrpcFake& owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish({grpc::StatusCode::INTERNAL, "no request message"});
      return;
    }
    Handle();
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    // The cancel runs on the timer's executor, not on the gRPC thread. The lambda's shared copy
    // keeps the timer alive even if the call is deleted before it runs.
    if (timer_) boost::asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }

  void OnDone() override { delete this; }

 private:
  void Handle() {
    const std::string& path = ctx_->method();
    Call call;
    call.method = path;
    call.peer = ctx_->peer();
    call.unix_ms = NowUnixMs();
    for (const auto& [k, v] : ctx_->client_metadata())
      call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    call.raw = ToString(request_);

    const pb::MethodDescriptor* method = owner_.FindMethod(path);
    if (!method) {
      owner_.script().Record(std::move(call));
      Finish({grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path});
      return;
    }
    auto request = NewMessage(method->input_type());
    if (!request->ParseFromString(call.raw)) {
      owner_.script().Record(std::move(call));
      Finish({grpc::StatusCode::INTERNAL, "cannot parse " + method->input_type()->full_name()});
      return;
    }
    pb::util::JsonPrintOptions options;
    // Keys stay as spelled in the proto file, so a field client_id does not become clientId; the
    // script's devsn paths are matched against these names.
    options.preserve_proto_field_names = true;
    std::string text;
    if (pb::util::MessageToJsonString(*request, &text, options).ok()) {
      boost::system::error_code ec;
      call.request = json::parse(text, ec);
    }
    call.devsn = DevsnOf(call.request);
    const std::optional<Rule> rule = owner_.script().Find(path, call.request);
    // Recorded before any reply goes out, so a client that has its answer can already find its
    // call in the record.
    owner_.script().Record(std::move(call));

    const grpc::Status status = Answer(method, rule, reply_);
    if (rule) {
      // Initial metadata travels with the first write, so it has to be added before Respond.
      for (const auto& [k, v] : rule->metadata) ctx_->AddInitialMetadata(k, v);
      for (const auto& [k, v] : rule->trailers) ctx_->AddTrailingMetadata(k, v);
    }
    if (rule && rule->delay_ms > 0) {
      auto timer = std::make_shared<boost::asio::steady_timer>(owner_.timers(),
                                                               std::chrono::milliseconds(rule->delay_ms));
      {
        std::lock_guard lock(mu_);
        timer_ = timer;
      }
      // The object outlives the wait, because OnDone cannot come before this handler has finished
      // the call. The status is copied, as Handle has returned by then.
      timer->async_wait([this, status](const boost::system::error_code& ec) {
        if (ec) {
          Finish({grpc::StatusCode::CANCELLED, "cancelled while delayed"});
        } else {
          Respond(status);
        }
      });
      return;
    }
    Respond(status);
  }

  void Respond(const grpc::Status& status) {
    if (status.ok()) {
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), status);
    } else {
      Finish(status);
    }
  }

  GrpcFake& owner_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  // A member, not a local: the write is asynchronous and still needs the buffer after Respond
  // returns.
  grpc::ByteBuffer reply_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace

std::vector<const pb::ServiceDescriptor*> PlatformServices() {
  // Naming a message of each file links its generated code and so registers its descriptors.
  return {orvel::service::tav::management::QueryTavTypeRequest::descriptor()->file()->FindServiceByName(
              "Management"),
          orvel::service::tav::monitor::ReportNetWorkInfoRequest::descriptor()->file()->FindServiceByName(
              "Monitor")};
}

GrpcFake::GrpcFake(Script& script, boost::asio::any_io_executor timers,
                   const std::vector<const pb::ServiceDescriptor*>& services)
    : script_(script), timers_(std::move(timers)) {
  for (const auto* service : services) {
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // full_name carries the package, which makes the key equal to the path gRPC reports for a
      // call.
      methods_.emplace("/" + service->full_name() + "/" + m->name(), m);
    }
  }
}

grpc::ServerGenericBidiReactor* GrpcFake::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new UnaryCall(*this, ctx);
}

const pb::MethodDescriptor* GrpcFake::FindMethod(std::string_view path) const {
  // The table does not change after construction, so concurrent calls read it without a lock.
  const auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : it->second;
}

errors::Error GrpcFake::Validate(const Rule& rule) const {
  const auto* method = FindMethod(rule.method);
  if (!method) return errors::Error::New("no such gRPC method");
  if (rule.response) {
    auto reply = NewMessage(method->output_type());
    // The same conversion as in Answer, tried early: a misspelled field name is an error here
    // rather than an INTERNAL status at call time.
    const auto status = pb::util::JsonStringToMessage(json::serialize(*rule.response), reply.get());
    if (!status.ok()) {
      return errors::Errorf("response is not a {}: {}", method->output_type()->full_name(),
                            status.ToString());
    }
  }
  return {};
}

}  // namespace tav::fakeplatform
