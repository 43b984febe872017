#pragma once
// The Management and Monitor services over real gRPC, answered from the script. One generic
// callback service takes every call: the request is decoded with the message types of the method's
// descriptor, recorded, and answered with the scripted reply, status or delay (an empty reply when
// nothing is scripted). Methods outside the served services answer UNIMPLEMENTED.
#include <grpcpp/generic/async_generic_service.h>

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "script.h"

namespace google::protobuf {
class MethodDescriptor;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace tav::fakeplatform {

class GrpcFake : public grpc::CallbackGenericService {
 public:
  // Delays wait on timers of the executor, so no gRPC thread sleeps.
  GrpcFake(Script& script, boost::asio::any_io_executor timers,
           const std::vector<const google::protobuf::ServiceDescriptor*>& services);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The method served at a path "/package.Service/Method", null when none.
  const google::protobuf::MethodDescriptor* FindMethod(std::string_view path) const;
  // For the script: a known method, and a response (if any) that is JSON of its reply message.
  errors::Error Validate(const Rule& rule) const;

  Script& script() { return script_; }
  const boost::asio::any_io_executor& timers() const { return timers_; }

 private:
  Script& script_;
  boost::asio::any_io_executor timers_;
  std::map<std::string, const google::protobuf::MethodDescriptor*, std::less<>> methods_;
};

// The Management and Monitor service descriptors of the generated code.
std::vector<const google::protobuf::ServiceDescriptor*> PlatformServices();

}  // namespace tav::fakeplatform
