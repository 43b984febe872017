/*
 * Counts events in memory and writes the totals as Prometheus text. The registry keeps families by
 * name, a family keeps its series by label values, and each series holds relaxed atomics, so
 * counting on a known series needs only a shared lock. Expose copies the functions and family
 * pointers under the registry's mutex, then releases it and collects each one's text under its
 * name, which gives the sorted output. The family pointers stay usable after the unlock because a
 * stored family is not removed again.
 */
#include "core/metrics/registry.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tav::metrics {

const Buckets kFastSeconds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};
const Buckets kSlowSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Relaxed order is enough, since the flag publishes no other data; threads may notice the switch a
// little late. Only the family methods test it, so a metric reference taken from With counts
// regardless.
void SetEnabled(bool on) { detail::enabled.store(on, std::memory_order_relaxed); }

namespace {

// Colons are for metric names only. A digit may not come first: "5xx" fails and "http_5xx" passes.
bool ValidName(std::string_view name, bool colon_allowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// HELP texts escape backslash and line end; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // A raw line end would cut the HELP or sample line in two.
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

// The extra slot counts values above the last bound. The bounds are kept by reference and must
// outlive the histogram; With passes the family's own vector.
Histogram::Histogram(const Buckets& bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) {
  // A value equal to a bound belongs to that bound's bucket, as "le" demands. With bounds 0.1 and
  // 0.5, the value 0.1 goes to slot 0, 0.3 to slot 1 and 2 to slot 2.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Per-bucket counts 2, 1, 3 become 2, 3, 6. Running totals cannot fall from one bucket to the
// next, even while Observe runs, but the sum is loaded separately and may be an observation ahead
// or behind.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

FamilyBase::FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), labels_(std::move(labels)) {
  if (!ValidName(name_, true)) throw std::invalid_argument("metrics: invalid metric name \"" + name_ + "\"");
  for (const auto& l : labels_) {
    // A histogram writes "le" itself, so a label of that name would appear twice in one sample.
    if (!ValidName(l, false) || l.starts_with("__") || (kind_ == Kind::kHistogram && l == "le")) {
      throw std::invalid_argument("metrics: invalid label name \"" + l + "\" of " + name_);
    }
  }
}

// The result refers to the thread's one buffer, shared by all families, and the next call on the
// same thread overwrites it. With therefore lets the map copy the key when it makes a series.
const std::string& FamilyBase::KeyOf(Labels values) const {
  if (values.size() != labels_.size()) {
    throw std::invalid_argument("metrics: " + name_ + " takes " + std::to_string(labels_.size()) +
                                " label values, not " + std::to_string(values.size()));
  }
  // One buffer per thread: looking a series up allocates nothing once the buffer has grown.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key.append(v);
    // Ending each value keeps {"ab", "c"} apart from {"a", "bc"}, which would otherwise both give
    // "abc".
    key += '\x1f';
  }
  return key;
}

void FamilyBase::WriteHeader(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += KindText(kind_);
  out += '\n';
}

// Writes the whole block, closing brace included: label "command" with value "get" and extra
// le="0.5" gives {command="get",le="0.5"}. The extra text goes in unescaped, so the caller must
// pass it ready to print.
void FamilyBase::WriteLabels(std::string& out, const std::vector<std::string>& values,
                             std::string_view extra) const {
  if (labels_.empty() && extra.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i) out += ',';
    out += labels_[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extra.empty()) {
    if (!labels_.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

void CounterFamily::Write(std::string& out) const {
  bool first = true;
  Each([&](const std::vector<std::string>& values, const metrics::Counter& c) {
    // The header waits for the first series, so a family without any writes nothing. Each holds
    // the family's shared lock throughout, and a thread adding a new series waits until the
    // writing ends.
    if (std::exchange(first, false)) WriteHeader(out);
    out += name_;
    WriteLabels(out, values, {});
    out += ' ';
    out += std::to_string(c.Value());
    out += '\n';
  });
}

void GaugeFamily::Write(std::string& out) const {
  bool first = true;
  Each([&](const std::vector<std::string>& values, const metrics::Gauge& g) {
    if (std::exchange(first, false)) WriteHeader(out);
    out += name_;
    WriteLabels(out, values, {});
    out += ' ';
    out += FormatValue(g.Value());
    out += '\n';
  });
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                                 Buckets bounds)
    : Family(std::move(name), std::move(help), Kind::kHistogram, std::move(labels)),
      owned_bounds_(std::move(bounds)) {
  // With dereferences this pointer whenever it makes a series, so it must be set before the family
  // is used, and the family must stay at its address afterwards.
  bounds_ = &owned_bounds_;
  for (size_t i = 1; i < owned_bounds_.size(); ++i) {
    // The negated test refuses equal bounds and NaN as well as falling ones: 0.1, 0.5, 0.5 throws
    // at i = 2.
    if (!(owned_bounds_[i - 1] < owned_bounds_[i]))
      throw std::invalid_argument("metrics: buckets of " + name_ + " not ascending");
  }
}

void HistogramFamily::Write(std::string& out) const {
  bool first = true;
  Each([&](const std::vector<std::string>& values, const metrics::Histogram& h) {
    if (std::exchange(first, false)) WriteHeader(out);
    const auto snap = h.Read();
    // The last round, one past the bounds, writes the +Inf bucket; a family without bounds still
    // gets that one.
    for (size_t i = 0; i <= owned_bounds_.size(); ++i) {
      out += name_;
      out += "_bucket";
      const std::string le =
          "le=\"" + (i < owned_bounds_.size() ? FormatValue(owned_bounds_[i]) : "+Inf") + "\"";
      WriteLabels(out, values, le);
      out += ' ';
      out += std::to_string(snap.cumulative[i]);
      out += '\n';
    }
    out += name_;
    out += "_sum";
    WriteLabels(out, values, {});
    out += ' ';
    out += FormatValue(snap.sum);
    out += '\n';
    out += name_;
    out += "_count";
    WriteLabels(out, values, {});
    out += ' ';
    // Taken from the same snapshot as the buckets, so _count equals the +Inf bucket.
    out += std::to_string(snap.cumulative.back());
    out += '\n';
  });
}

// Held by shared pointer so that an Expose under way can finish calling a function that Func has
// just replaced.
struct Registry::FuncEntry {
  std::string help;
  Kind kind;
  ValueFunc fn;
};

Registry& Registry::Default() {
  // Never destroyed: families are referenced from function-local statics everywhere, and threads may
  // still count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

FamilyBase& Registry::Add(std::unique_ptr<FamilyBase> family) {
  std::lock_guard lock(mu_);
  // When the name is already taken, the new family is discarded and the first returned. Help texts
  // and bucket bounds are not compared, so the first registration's stay in force.
  auto [it, fresh] = families_.try_emplace(family->Name(), nullptr);
  if (fresh) {
    if (funcs_.contains(family->Name())) {
      // The null placeholder must go before the throw, or the next Expose would call Write through
      // it.
      families_.erase(it);
      throw std::invalid_argument("metrics: " + family->Name() + " is registered as a function");
    }
    it->second = std::move(family);
  } else if (it->second->GetKind() != family->GetKind() || it->second->LabelNames() != family->LabelNames()) {
    throw std::invalid_argument("metrics: " + family->Name() + " registered again with another kind or labels");
  }
  return *it->second;
}

CounterFamily& Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
  // The cast holds because Add throws when the name belongs to a family of another kind.
  return static_cast<CounterFamily&>(
      Add(std::make_unique<CounterFamily>(std::move(name), std::move(help), Kind::kCounter, std::move(labels))));
}

GaugeFamily& Registry::Gauge(std::string name, std::string help, std::vector<std::string> labels) {
  return static_cast<GaugeFamily&>(
      Add(std::make_unique<GaugeFamily>(std::move(name), std::move(help), Kind::kGauge, std::move(labels))));
}

HistogramFamily& Registry::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                                     Buckets bounds) {
  return static_cast<HistogramFamily&>(Add(
      std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(labels), std::move(bounds))));
}

void Registry::Func(std::string name, std::string help, Kind kind, ValueFunc fn) {
  if (!ValidName(name, true)) throw std::invalid_argument("metrics: invalid metric name \"" + name + "\"");
  if (kind == Kind::kHistogram) throw std::invalid_argument("metrics: " + name + ": a function gives one value");
  std::lock_guard lock(mu_);
  if (families_.contains(name)) throw std::invalid_argument("metrics: " + name + " is registered as a family");
  funcs_[name] = std::make_shared<FuncEntry>(FuncEntry{std::move(help), kind, std::move(fn)});
}

std::string Registry::Expose() const {
  // The functions are called outside the lock: they may take locks of their own.
  std::vector<std::pair<std::string, std::shared_ptr<FuncEntry>>> funcs;
  std::vector<const FamilyBase*> families;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : funcs_) funcs.emplace_back(name, f);
    for (const auto& [name, f] : families_) families.push_back(f.get());
  }
  // The keys are views into the families' names and the copied function names, both of which
  // outlive this map. Add and Func refuse each other's names, so no part gets two headers.
  std::map<std::string_view, std::string> parts;
  for (const FamilyBase* f : families) f->Write(parts[f->Name()]);
  for (const auto& [name, entry] : funcs) {
    // An empty function counts as having nothing to report, and its header is left out too.
    std::optional<double> v = entry->fn ? entry->fn() : std::nullopt;
    if (!v) continue;
    std::string& out = parts[name];
    out += "# HELP " + name + " ";
    AppendEscaped(out, entry->help, false);
    out += "\n# TYPE " + name + " " + KindText(entry->kind) + "\n";
    out += name + " " + FormatValue(*v) + "\n";
  }
  std::string out;
  for (const auto& [name, text] : parts) out += text;
  return out;
}

}  // namespace tav::metrics
