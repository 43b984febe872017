/*
 * Gives each service a thread for its Start and later another for its Stop, and joins them before
 * returning. Stop is what makes a blocked Start return, so the two run on different threads.
 */
#include "core/service/service_group.h"

#include <thread>

#include "core/logger/logger.h"
#include "core/proc/shutdown.h"

namespace tav::service {

namespace {
class FuncService : public Service {
 public:
  FuncService(std::function<void()> start, std::function<void()> stop)
      : start_(std::move(start)), stop_(std::move(stop)) {}
  void Start() override { start_(); }
  void Stop() override { stop_(); }

 private:
  std::function<void()> start_, stop_;
};

void RunBeside(const std::vector<std::shared_ptr<Service>>& services, void (Service::*op)()) {
  std::vector<std::thread> threads;
  threads.reserve(services.size());
  for (const auto& s : services) threads.emplace_back([s, op] { ((*s).*op)(); });
  for (auto& t : threads) t.join();
}
}  // namespace

std::shared_ptr<Service> MakeService(std::function<void()> start, std::function<void()> stop) {
  return std::make_shared<FuncService>(std::move(start), std::move(stop));
}

void ServiceGroup::Add(std::shared_ptr<Service> s) { services_.push_back(std::move(s)); }

void ServiceGroup::Start() {
  // Registered first, because RunBeside blocks while the services serve. The listener holds a
  // plain this, so the group must outlive the shutdown.
  proc::AddShutdownListener([this] {
    logger::Infof("Shutting down services in group");
    Stop();
  });
  RunBeside(services_, &Service::Start);
}

void ServiceGroup::Stop() {
  // A second caller arriving meanwhile waits here until the first has stopped the services.
  std::call_once(stop_once_, [this] { RunBeside(services_, &Service::Stop); });
}

}  // namespace tav::service
