#pragma once
// A list of long-running services. Start runs every service's Start beside the others and returns
// when all have returned; Stop runs every Stop beside the others, at most once.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tav::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Start() = 0;  // blocks while serving
  virtual void Stop() = 0;
};

class ServiceGroup {
 public:
  void Add(std::shared_ptr<Service> s);
  // Also registers the shutdown listener that stops the group.
  void Start();
  void Stop();

 private:
  std::vector<std::shared_ptr<Service>> services_;
  std::once_flag stop_once_;
};

// A service made of two functions.
std::shared_ptr<Service> MakeService(std::function<void()> start, std::function<void()> stop);

}  // namespace tav::service
