#pragma once
// The process's metrics: counters, gauges and histograms with labels, kept in one registry and
// written in the Prometheus text format (version 0.0.4) when the operator listener is scraped.
//
// A family is registered once, where its work happens, and lives as long as the process:
//
//   metrics::CounterFamily& Commands() {
//     static auto& f = metrics::Registry::Default().Counter(
//         "tav_redis_commands_total", "Redis commands by command and outcome.", {"command", "outcome"});
//     return f;
//   }
//   ...
//   Commands().Inc({"get", "ok"});
//
// Counting is off until SetEnabled(true) (the `Metrics` block turns it on): every Inc, Set, Add and
// Observe of a family then returns at once, so an instance without a listener pays one branch per call.
// Registering the same name again gives the family registered first (its kind and label names must
// match); a name or label that the text format cannot carry is a programming fault and throws.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tav::metrics {

namespace detail {
inline std::atomic<bool> enabled{false};
}  // namespace detail

// Whether counting is on.
inline bool Enabled() { return detail::enabled.load(std::memory_order_relaxed); }
void SetEnabled(bool on);

// Label values in the order of the family's label names.
using Labels = std::initializer_list<std::string_view>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Bucket upper bounds (ascending, without +Inf) shared by the histograms of a family.
using Buckets = std::vector<double>;

class Histogram {
 public:
  explicit Histogram(const Buckets& bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const Buckets& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

// Latency buckets in seconds, for work from sub-millisecond (Redis) to the request time-out.
extern const Buckets kFastSeconds;  // 100 µs .. 5 s
extern const Buckets kSlowSeconds;  // 1 ms .. 30 s

enum class Kind { kCounter, kGauge, kHistogram };

// What a family has in common, whatever its kind: name, help, label names, and writing its series.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> labels);
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  Kind GetKind() const { return kind_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }
  // Appends the family's HELP, TYPE and sample lines; nothing when it has no series yet.
  virtual void Write(std::string& out) const = 0;

 protected:
  // The map key of a set of label values; throws when their number does not match the names.
  const std::string& KeyOf(Labels values) const;
  void WriteHeader(std::string& out) const;
  // `{a="x",b="y"` without the closing brace, or empty when the family has no labels and extra is
  // empty; extra ("le=\"0.5\"") is put last.
  void WriteLabels(std::string& out, const std::vector<std::string>& values, std::string_view extra) const;

  std::string name_;
  std::string help_;
  Kind kind_;
  std::vector<std::string> labels_;
};

template <class M>
class Family : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;

  // The series of these label values, made on first use; the reference stays valid for good.
  M& With(Labels values) {
    const std::string& key = KeyOf(values);
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return it->second->metric;
    }
    std::unique_lock lock(mu_);
    auto [it, fresh] = children_.try_emplace(key);
    if (fresh) {
      std::vector<std::string> copy(values.begin(), values.end());
      if constexpr (std::is_same_v<M, Histogram>) {
        it->second = std::make_unique<Child>(std::move(copy), *bounds_);
      } else {
        it->second = std::make_unique<Child>(std::move(copy));
      }
    }
    return it->second->metric;
  }

 protected:
  struct Child {
    template <class... A>
    explicit Child(std::vector<std::string> v, A&&... a) : values(std::move(v)), metric(std::forward<A>(a)...) {}
    std::vector<std::string> values;
    M metric;
  };
  const Buckets* bounds_ = nullptr;  // histograms: the family's bucket bounds

  // The series in the order of their label values.
  template <class F>
  void Each(F&& f) const {
    std::shared_lock lock(mu_);
    std::map<std::vector<std::string>, const M*> sorted;
    for (const auto& [key, child] : children_) sorted.emplace(child->values, &child->metric);
    for (const auto& [values, metric] : sorted) f(values, *metric);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Child>> children_;
};

class CounterFamily final : public Family<Counter> {
 public:
  using Family::Family;
  void Inc(Labels values, uint64_t n = 1) {
    if (Enabled()) With(values).Inc(n);
  }
  void Write(std::string& out) const override;
};

class GaugeFamily final : public Family<Gauge> {
 public:
  using Family::Family;
  void Set(Labels values, double v) {
    if (Enabled()) With(values).Set(v);
  }
  void Add(Labels values, double v) {
    if (Enabled()) With(values).Add(v);
  }
  void Write(std::string& out) const override;
};

class HistogramFamily final : public Family<Histogram> {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labels, Buckets bounds);
  void Observe(Labels values, double v) {
    if (Enabled()) With(values).Observe(v);
  }
  const Buckets& Bounds() const { return owned_bounds_; }
  void Write(std::string& out) const override;

 private:
  Buckets owned_bounds_;
};

// A value read at each scrape (process figures, a regulator's limit): the function gives the value,
// or nothing when there is nothing to report now.
using ValueFunc = std::function<std::optional<double>()>;

class Registry {
 public:
  // The process's registry, which the operator listener writes.
  static Registry& Default();

  CounterFamily& Counter(std::string name, std::string help, std::vector<std::string> labels = {});
  GaugeFamily& Gauge(std::string name, std::string help, std::vector<std::string> labels = {});
  HistogramFamily& Histogram(std::string name, std::string help, std::vector<std::string> labels,
                             Buckets bounds);
  // One unlabelled series read at scrape time (kind: counter or gauge). Registering the name again
  // replaces the function: the latest owner (a rebuilt regulator, say) is the one reported.
  void Func(std::string name, std::string help, Kind kind, ValueFunc fn);

  // Every family and function in the text format, sorted by name.
  std::string Expose() const;

 private:
  struct FuncEntry;
  FamilyBase& Add(std::unique_ptr<FamilyBase> family);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FamilyBase>> families_;
  std::map<std::string, std::shared_ptr<FuncEntry>> funcs_;
};

// Seconds since start, as the histograms take them.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The text format's spelling of a sample value: integers without a fraction, others in the shortest
// form that reads back, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace tav::metrics
