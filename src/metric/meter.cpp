/*
 * Records counters, gauges and histograms in memory and renders them as Prometheus text. Option
 * functions fill a Meter, and New then builds its Collector from the final settings. The Meter
 * maps names to typed wrappers; a wrapper shares its CollectorInstrument with the Collector, so a
 * recording goes straight to the instrument and passes through neither registry. Callback gauges
 * hold functions instead of values and are read during a collection. A scrape holds the
 * Collector's scrape lock throughout, takes the list lock and the instruments' locks briefly
 * inside it, and stores the text for reuse within the period. Close freezes that text.
 */
#include "metric/meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <shared_mutex>

namespace quillmar::metric {

const Error ErrInvalidParam = Error::New("invalid param");
const Error ErrNoHTTPHandler = Error::New("no http handler");
const Error ErrInvalidCounterName = Error::New("invalid counter name");
const Error ErrCounterTypeMismatch = Error::New("counter type mismatch");
const Error ErrInitCounter = Error::New("init counter error");

// ---------------------------------------------------------------------------------------------
// The registry behind the meter: instruments by exposed name, their series by label set, and
// the text exposition.

namespace {

using LabelSet = std::vector<std::pair<std::string, std::string>>;  // sorted by name, unique

enum class InstrumentKind { kCounter, kHistogram, kGauge, kIntCallback, kFloatCallback };

// Metric names allow [a-zA-Z0-9_:] (no leading digit); label names [a-zA-Z0-9_].
std::string Sanitize(std::string_view name, bool allow_colon) {
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (allow_colon && c == ':');
    if (!ok) c = '_';
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "_" + out;
  return out;
}

// Attributes as labels: names sanitised, the reserved ones dropped, the last value of a
// repeated name kept.
LabelSet MakeLabels(const Attributes& attrs) {
  LabelSet out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) {
    std::string key = Sanitize(a.Key, false);
    // AppendSample writes service_name itself and the histogram branch adds le, so an attribute of
    // either name would give a sample the same label twice. The test runs on the sanitised key, so
    // "service-name" is dropped as well.
    if (key == "service_name" || key == "le") continue;
    // Different attribute names can meet after sanitising: "a-b" then "a.b" both give a_b, and the
    // second value wins.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& l) { return l.first == key; });
    if (it != out.end()) {
      it->second = a.Value;
    } else {
      out.emplace_back(std::move(key), a.Value);
    }
  }
  // The label set is the key of the series map, so the order in which a caller lists its
  // attributes must not matter.
  std::sort(out.begin(), out.end());
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below the limit print without a fraction: 50.0 gives "50", while 0.5 falls
  // through and gives "0.5". Without the limit a huge double would overflow the cast, which is
  // undefined behaviour.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Label values escape backslashes, line ends and quotes; HELP text the first two only.
void AppendEscaped(std::string& out, std::string_view v, bool quotes = true) {
  for (char c : v) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '"':
        if (quotes) {
          out.append("\\\"");
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

// name{a="x",service_name="s"[,le="0.5"]} value
void AppendSample(std::string& out, std::string_view name, const LabelSet& labels, const std::string& service_label,
                  std::string_view extra_key, std::string_view extra_value, std::string_view value) {
  out.append(name);
  out.push_back('{');
  // Labels in name order, service_name placed among them.
  bool first = true;
  // With labels method and url the result is method, service_name, url: the flag lets the name go
  // in once, before the first label that sorts after it.
  bool service_done = false;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out.push_back(',');
    first = false;
    out.append(k);
    out.append("=\"");
    AppendEscaped(out, v);
    out.push_back('"');
  };
  for (const auto& [k, v] : labels) {
    if (!service_done && k > "service_name") {
      one("service_name", service_label);
      service_done = true;
    }
    one(k, v);
  }
  if (!service_done) one("service_name", service_label);
  // le comes last, after the sorted labels; the key is empty for samples that are not buckets.
  if (!extra_key.empty()) one(extra_key, extra_value);
  out.append("} ");
  out.append(value);
  out.push_back('\n');
}

// The totals of one label set. Integer counters use ivalue, other counters fvalue, and histograms
// buckets, sum and count. The zero defaults make a series created by operator[] ready to add to.
struct Series {
  int64_t ivalue = 0;
  double fvalue = 0;
  std::vector<uint64_t> buckets;  // per bound, not cumulative; the last one is +Inf
  double sum = 0;
  uint64_t count = 0;
};

}  // namespace

// One family: its series and how they are recorded.
struct CollectorInstrument {
  std::string name;  // exposed name
  std::string help;  // the family's HELP text; none when empty
  InstrumentKind kind;
  bool integer = false;  // counter or gauge of integers

  // Guards series, int_series and float_series. The plain gauges stay outside it: int_gauge is
  // atomic and float_gauge has float_mu.
  std::mutex mu;
  std::map<LabelSet, Series> series;

  std::atomic<int64_t> int_gauge{0};
  mutable std::shared_mutex float_mu;
  double float_gauge = 0;

  std::function<int64_t()> int_fn;
  std::function<double()> float_fn;
  // Labelled series of a callback gauge, each owner's own (under mu): one of the two maps,
  // by the instrument's kind.
  std::map<LabelSet, std::pair<uint64_t, std::function<std::optional<int64_t>()>>> int_series;
  std::map<LabelSet, std::pair<uint64_t, std::function<std::optional<double>()>>> float_series;

  // A negative amount is dropped silently, since a counter may not go down. Adding 0 still creates
  // the series, which makes the family appear in the exposition with the value 0.
  void AddInt(int64_t v, const Attributes& attrs) {
    if (v < 0) return;
    auto labels = MakeLabels(attrs);
    std::lock_guard lock(mu);
    series[std::move(labels)].ivalue += v;
  }
  void AddFloat(double v, const Attributes& attrs) {
    // NaN needs its own test because it compares false with 0, and once added it would turn the
    // total into NaN for good.
    if (std::isnan(v) || v < 0) return;
    auto labels = MakeLabels(attrs);
    std::lock_guard lock(mu);
    series[std::move(labels)].fvalue += v;
  }
  void Observe(double v, const Attributes& attrs) {
    if (std::isnan(v)) return;
    auto labels = MakeLabels(attrs);
    // lower_bound finds the first bound that is not below v, so a bound belongs to its own bucket:
    // 0.5 gives index 1, 0.7 gives index 2 (bound 1), and 60 gives 8, the extra slot past the last
    // bound.
    const size_t bucket = static_cast<size_t>(
        std::lower_bound(kHistogramBounds.begin(), kHistogramBounds.end(), v) - kHistogramBounds.begin());
    std::lock_guard lock(mu);
    Series& s = series[std::move(labels)];
    if (s.buckets.empty()) s.buckets.assign(kHistogramBounds.size() + 1, 0);
    ++s.buckets[bucket];
    s.sum += v;
    ++s.count;
  }
  void SetFloat(double v) {
    std::unique_lock lock(float_mu);
    float_gauge = v;
  }
};

// Owns the list of instruments and the stored exposition text. mu_ guards the list and scrape_mu_
// the text, so an instrument can be created while a collection is running.
class Collector {
 public:
  using Instrument = CollectorInstrument;

  Collector(std::string service_label, Duration period)
      : service_label_(std::move(service_label)), period_(period) {}

  // A new instrument under an exposed name. A callback gauge registered again under its name
  // and kind keeps the first registration (the new function is not used); any other reuse of a
  // name is refused.
  Result<std::shared_ptr<Instrument>> Create(const std::string& full_name, InstrumentKind kind, bool integer,
                                             std::string help, std::function<int64_t()> int_fn = {},
                                             std::function<double()> float_fn = {}) {
    // Names are compared as they are exposed. Names ending in "a-b" and "a.b" are distinct keys in
    // the Meter's map but meet here, and the second is refused unless both are callback gauges of
    // one kind.
    const std::string name = Sanitize(full_name, true);
    std::lock_guard lock(mu_);
    for (const auto& in : instruments_) {
      if (in->name != name) continue;
      // Handing back the existing family is what lets several labelled series be registered one
      // after another under one name.
      if ((kind == InstrumentKind::kIntCallback || kind == InstrumentKind::kFloatCallback) && in->kind == kind) {
        return in;
      }
      return Fail(Errorf("metric {} is already registered as another instrument", name));
    }
    auto in = std::make_shared<Instrument>();
    in->name = name;
    in->help = std::move(help);
    in->kind = kind;
    in->integer = integer;
    in->int_fn = std::move(int_fn);
    in->float_fn = std::move(float_fn);
    instruments_.push_back(in);
    return in;
  }

  // The exposition text, collected afresh at most once per period.
  std::string Scrape() {
    std::lock_guard scrape_lock(scrape_mu_);
    const auto now = std::chrono::steady_clock::now();
    // With a period of 1 s and a collection at 10.0, a scrape at 10.4 gets the stored text and one
    // at 11.0 collects again. After Stop the age no longer counts. Callbacks run while scrape_mu_
    // is held, so a callback must not scrape.
    if (collected_ && (stopped_ || now - collected_at_ < period_.Chrono())) return text_;
    text_ = Collect();
    collected_ = true;
    collected_at_ = now;
    return text_;
  }

  // Freezes the text at its last collection. If nothing was scraped before, it collects once here,
  // which runs the callbacks, so what they read must still exist at this point.
  void Stop() {
    std::lock_guard scrape_lock(scrape_mu_);
    if (!collected_) {
      text_ = Collect();
      collected_ = true;
    }
    stopped_ = true;
  }

 private:
  std::string Collect() {
    std::vector<std::shared_ptr<Instrument>> list;
    {
      std::lock_guard lock(mu_);
      // The list is copied so that mu_ is free before callbacks run: one that creates an
      // instrument would otherwise lock it a second time.
      list = instruments_;
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    std::string out;
    out.reserve(4096);
    for (const auto& in : list) CollectOne(*in, out);
    return out;
  }

  // The family's HELP (when it has one) and TYPE lines.
  static void AppendHeader(std::string& out, const Instrument& in, std::string_view type) {
    if (!in.help.empty()) {
      out.append("# HELP ");
      out.append(in.name);
      out.push_back(' ');
      AppendEscaped(out, in.help, false);
      out.push_back('\n');
    }
    out.append("# TYPE ");
    out.append(in.name);
    out.push_back(' ');
    out.append(type);
    out.push_back('\n');
  }

  void CollectOne(Instrument& in, std::string& out) {
    const LabelSet none;
    switch (in.kind) {
      case InstrumentKind::kCounter: {
        std::lock_guard lock(in.mu);
        if (in.series.empty()) return;
        AppendHeader(out, in, "counter");
        for (const auto& [labels, s] : in.series) {
          AppendSample(out, in.name, labels, service_label_, {}, {},
                       in.integer ? std::to_string(s.ivalue) : FormatValue(s.fvalue));
        }
        return;
      }
      case InstrumentKind::kHistogram: {
        std::lock_guard lock(in.mu);
        if (in.series.empty()) return;
        AppendHeader(out, in, "histogram");
        const std::string bucket_name = in.name + "_bucket";
        for (const auto& [labels, s] : in.series) {
          // Series keep separate bucket counts while the exposition wants running totals. For
          // observations 0.05, 0.7 and 60 the lines read 1 for le 0.1 and 0.5, 2 from 1 through
          // 50, and 3 for +Inf.
          uint64_t cumulative = 0;
          for (size_t i = 0; i < kHistogramBounds.size(); ++i) {
            cumulative += s.buckets[i];
            AppendSample(out, bucket_name, labels, service_label_, "le", FormatValue(kHistogramBounds[i]),
                         std::to_string(cumulative));
          }
          AppendSample(out, bucket_name, labels, service_label_, "le", "+Inf", std::to_string(s.count));
          AppendSample(out, in.name + "_sum", labels, service_label_, {}, {}, FormatValue(s.sum));
          AppendSample(out, in.name + "_count", labels, service_label_, {}, {}, std::to_string(s.count));
        }
        return;
      }
      case InstrumentKind::kGauge: {
        // Unlike a counter, a plain gauge appears as soon as it is created, with 0 until the first
        // Set. It has a single value and takes no attributes.
        std::string value;
        if (in.integer) {
          value = std::to_string(in.int_gauge.load(std::memory_order_relaxed));
        } else {
          std::shared_lock lock(in.float_mu);
          value = FormatValue(in.float_gauge);
        }
        AppendHeader(out, in, "gauge");
        AppendSample(out, in.name, none, service_label_, {}, {}, value);
        return;
      }
      case InstrumentKind::kIntCallback:
      case InstrumentKind::kFloatCallback: {
        // A failing observer loses its sample for this collection, nothing else.
        std::vector<std::pair<LabelSet, std::string>> samples;
        if (in.int_fn || in.float_fn) {
          try {
            samples.emplace_back(none, in.kind == InstrumentKind::kIntCallback ? std::to_string(in.int_fn())
                                                                               : FormatValue(in.float_fn()));
          } catch (...) {
          }
        }
        // The functions are copied out and called without the lock: a registration that goes
        // meanwhile waits for nothing, and its function owns what it reads.
        auto int_series = [&] {
          std::lock_guard lock(in.mu);
          return in.int_series;
        }();
        auto float_series = [&] {
          std::lock_guard lock(in.mu);
          return in.float_series;
        }();
        for (const auto& [labels, entry] : int_series) {
          try {
            // An empty optional means no value at present: the series is skipped this time and
            // stays registered.
            if (auto v = entry.second()) samples.emplace_back(labels, std::to_string(*v));
          } catch (...) {
          }
        }
        for (const auto& [labels, entry] : float_series) {
          try {
            if (auto v = entry.second()) samples.emplace_back(labels, FormatValue(*v));
          } catch (...) {
          }
        }
        // Checked before the header is written, so a family does not show up with a TYPE line and
        // no samples.
        if (samples.empty()) return;
        AppendHeader(out, in, "gauge");
        for (const auto& [labels, value] : samples)
          AppendSample(out, in.name, labels, service_label_, {}, {}, value);
        return;
      }
    }
  }

  const std::string service_label_;
  const Duration period_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Instrument>> instruments_;

  std::mutex scrape_mu_;
  bool collected_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point collected_at_;
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Instrument wrappers.

namespace {

using Instrument = Collector::Instrument;

// The wrappers hold a share of the instrument, so recording still works after the Meter and
// Collector are gone, though nothing collects the values then.
class IntCounterImpl final : public IntCounter {
 public:
  explicit IntCounterImpl(std::shared_ptr<Instrument> in) : in_(std::move(in)) {}
  void Add(int64_t v, const Attributes& attrs) override { in_->AddInt(v, attrs); }

 private:
  std::shared_ptr<Instrument> in_;
};

class FloatCounterImpl final : public FloatCounter {
 public:
  explicit FloatCounterImpl(std::shared_ptr<Instrument> in) : in_(std::move(in)) {}
  void Add(double v, const Attributes& attrs) override { in_->AddFloat(v, attrs); }

 private:
  std::shared_ptr<Instrument> in_;
};

// Presents a histogram through the FloatCounter interface: Add records one observation instead of
// adding to a total, and negative values are accepted.
class HistogramImpl final : public FloatCounter {
 public:
  explicit HistogramImpl(std::shared_ptr<Instrument> in) : in_(std::move(in)) {}
  void Add(double v, const Attributes& attrs) override { in_->Observe(v, attrs); }

 private:
  std::shared_ptr<Instrument> in_;
};

class IntGaugeImpl final : public IntGauge {
 public:
  explicit IntGaugeImpl(std::shared_ptr<Instrument> in) : in_(std::move(in)) {}
  void Set(int64_t v) override { in_->int_gauge.store(v, std::memory_order_relaxed); }

 private:
  std::shared_ptr<Instrument> in_;
};

class FloatGaugeImpl final : public Float64Gauge {
 public:
  explicit FloatGaugeImpl(std::shared_ptr<Instrument> in) : in_(std::move(in)) {}
  void Set(double v) override { in_->SetFloat(v); }

 private:
  std::shared_ptr<Instrument> in_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Meter.

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Meter& m) -> Status {
    if (name.empty()) return Fail("empty service name");
    m.serviceName_ = name;
    return Ok();
  };
}

// Runs after the options, since it copies the service name and period into the Collector. The
// scrape function and the close action each share ownership of the Collector, so a scrape function
// handed out earlier still works once the Meter is gone. Neither refers to the Meter, so no
// ownership cycle arises.
Status initPrometheus(Meter& m) {
  auto collector = std::make_shared<Collector>(m.serviceName_, m.timeout_);
  m.provider_ = collector;
  m.scrape_ = [collector] { return collector->Scrape(); };
  m.closeActions_.push_back([collector] { collector->Stop(); });
  return Ok();
}

Option WithPrometheus() {
  return [](Meter& m) -> Status {
    m.providerBuilder_ = initPrometheus;
    return Ok();
  };
}

Option WithCollectPeriod(Duration period) {
  return [period](Meter& m) -> Status {
    if (period.Nanoseconds() <= 0) return Fail("collection period must be positive");
    m.timeout_ = period;
    return Ok();
  };
}

Option WithHelp(std::map<std::string, std::string> help) {
  return [help = std::move(help)](Meter& m) -> Status {
    // Texts merge across several uses of the option; for a repeated name the later one wins.
    for (const auto& [name, text] : help) m.help_[name] = text;
    return Ok();
  };
}

std::vector<Option> DaemonOptions() {
  std::map<std::string, std::string> help;
  for (const auto& f : DaemonFamilies()) help[f.name] = f.help;
  return {WithServiceName("quillmard"), WithPrometheus(), WithHelp(std::move(help))};
}

// Applies the options in order and stops at the first that fails, then requires a provider and
// builds it. Failures come back wrapped with ErrInvalidParam. A returned Meter therefore has a
// Collector, which the instrument methods dereference without a check.
Result<std::shared_ptr<Meter>> New(const std::vector<Option>& options) {
  std::shared_ptr<Meter> m(new Meter());
  for (const auto& opt : options) {
    if (auto st = opt(*m); !st) return Fail(Wrap(st.error().Message(), ErrInvalidParam));
  }
  if (!m->providerBuilder_) return Fail(Wrap("provider not selected", ErrInvalidParam));
  if (auto st = m->providerBuilder_(*m); !st) return Fail(Wrap(st.error().Message(), ErrInvalidParam));
  if (!m->provider_) return Fail(Wrap("metrics provider not set", ErrInvalidParam));
  return m;
}

Meter::~Meter() { Close(); }

void Meter::Close() {
  // Close can be called by the owner and again by the destructor; the flag lets the actions run
  // once, and a concurrent caller waits until they are done.
  std::call_once(once_, [this] {
    for (auto& action : closeActions_) action();
  });
}

// Finds the wrapper for a name or builds it. Asking twice for the counter "request" gives the same
// object, so both callers add to the same series; asking for it as a gauge fails with
// ErrCounterTypeMismatch. That check also makes the callers' static casts from void valid.
Result<std::shared_ptr<void>> Meter::getOrCreate(
    const std::string& name, Kind kind, const std::function<Result<std::shared_ptr<void>>(const std::string&)>& make) {
  if (name.empty()) return Fail(ErrInvalidCounterName);
  std::lock_guard lock(mtx_);
  const std::string full = makeCounterName(name);
  if (auto it = counters_.find(full); it != counters_.end()) {
    if (it->second.kind != kind) return Fail(ErrCounterTypeMismatch);
    return it->second.instrument;
  }
  // mtx_ stays held during the call, so two threads cannot both build the name. make fails when a
  // callback gauge holds the name, as those are known to the Collector but not to counters_. A
  // failure stores nothing, and a later call tries again.
  auto made = make(full);
  if (!made) return Fail(Wrap(made.error().Message(), ErrInitCounter));
  counters_.emplace(full, Entry{kind, *made});
  return *made;
}

std::string Meter::helpFor(const std::string& name) const {
  auto it = help_.find(name);
  return it == help_.end() ? std::string() : it->second;
}

namespace {
// Builds the make argument of getOrCreate for one wrapper type. The Collector is captured by
// reference, so the function is for use during that call, not for keeping. The void pointer still
// destroys the Wrapper properly, as shared_ptr remembers the deleter it was made with.
template <typename Wrapper>
std::function<Result<std::shared_ptr<void>>(const std::string&)> Maker(Collector& c, InstrumentKind kind,
                                                                       bool integer, std::string help) {
  return
      [&c, kind, integer, help = std::move(help)](const std::string& full) -> Result<std::shared_ptr<void>> {
        QM_ASSIGN_OR_RETURN(auto in, c.Create(full, kind, integer, help));
        return std::shared_ptr<void>(std::make_shared<Wrapper>(std::move(in)));
      };
}
}  // namespace

Result<std::shared_ptr<metric::IntCounter>> Meter::IntCounter(const std::string& name) {
  QM_ASSIGN_OR_RETURN(
      auto p, getOrCreate(name, Kind::kIntCounter,
                          Maker<IntCounterImpl>(*provider_, InstrumentKind::kCounter, true, helpFor(name))));
  return std::static_pointer_cast<IntCounterImpl>(p);
}

Result<std::shared_ptr<metric::FloatCounter>> Meter::FloatCounter(const std::string& name) {
  QM_ASSIGN_OR_RETURN(auto p, getOrCreate(name, Kind::kFloatCounter,
                                          Maker<FloatCounterImpl>(*provider_, InstrumentKind::kCounter, false,
                                                                  helpFor(name))));
  return std::static_pointer_cast<FloatCounterImpl>(p);
}

// Kind::kHistogram is distinct from kFloatCounter although both hand out a FloatCounter, so one
// name cannot serve as a total in one place and a histogram in another.
Result<std::shared_ptr<metric::FloatCounter>> Meter::HistFloatCounter(const std::string& name) {
  QM_ASSIGN_OR_RETURN(auto p, getOrCreate(name, Kind::kHistogram,
                                          Maker<HistogramImpl>(*provider_, InstrumentKind::kHistogram, false,
                                                               helpFor(name))));
  return std::static_pointer_cast<HistogramImpl>(p);
}

Result<std::shared_ptr<metric::IntGauge>> Meter::IntGauge(const std::string& name) {
  QM_ASSIGN_OR_RETURN(
      auto p, getOrCreate(name, Kind::kIntGauge,
                          Maker<IntGaugeImpl>(*provider_, InstrumentKind::kGauge, true, helpFor(name))));
  return std::static_pointer_cast<IntGaugeImpl>(p);
}

Result<std::shared_ptr<metric::Float64Gauge>> Meter::Float64Gauge(const std::string& name) {
  QM_ASSIGN_OR_RETURN(
      auto p, getOrCreate(name, Kind::kFloatGauge,
                          Maker<FloatGaugeImpl>(*provider_, InstrumentKind::kGauge, false, helpFor(name))));
  return std::static_pointer_cast<FloatGaugeImpl>(p);
}

// Callback families live in the Collector and are not entered in counters_. Names are therefore
// checked twice: against counters_ here, and against the Collector's list in Create, which also
// catches an instrument added after mtx_ is released.
Result<std::shared_ptr<CollectorInstrument>> Meter::createCallback(const std::string& name, bool integer,
                                                                   std::function<int64_t()> int_fn,
                                                                   std::function<double()> float_fn) {
  if (name.empty()) return Fail(ErrInvalidCounterName);
  std::string full;
  {
    std::lock_guard lock(mtx_);
    full = makeCounterName(name);
    if (counters_.contains(full)) return Fail(Wrap("metric name already used by another instrument", ErrInitCounter));
  }
  auto in = provider_->Create(full, integer ? InstrumentKind::kIntCallback : InstrumentKind::kFloatCallback,
                              integer, helpFor(name), std::move(int_fn), std::move(float_fn));
  if (!in) return Fail(Wrap(in.error().Message(), ErrInitCounter));
  return in;
}

Status Meter::IntGaugeCallback(const std::string& name, std::function<int64_t()> fn) {
  // Refused at registration, because a collection skips an empty function and the gauge would
  // silently never appear.
  if (!fn) return Fail(ErrInvalidParam);
  QM_TRY(createCallback(name, true, std::move(fn), {}));
  return Ok();
}

Status Meter::Float64GaugeCallback(const std::string& name, std::function<double()> fn) {
  if (!fn) return Fail(ErrInvalidParam);
  QM_TRY(createCallback(name, false, {}, std::move(fn)));
  return Ok();
}

namespace {

// Registration numbers, so that a registration removes only its own series and not the one that
// replaced it under the same labels (a service restarted beside its predecessor).
std::atomic<uint64_t> next_registration{1};

// Removes its series from the instrument, if the instrument is still there and the series is
// still its own.
template <typename Fn>
class SeriesRegistration final : public Registration {
 public:
  using Map = std::map<LabelSet, std::pair<uint64_t, Fn>>;
  // Stores fn under the labels, replacing any entry there. series points to the member map,
  // int_series or float_series, that fits Fn, so one class serves both kinds.
  SeriesRegistration(std::shared_ptr<Collector::Instrument> in, Map Collector::Instrument::*series,
                     LabelSet labels, Fn fn)
      : in_(in), series_(series), labels_(std::move(labels)) {
    std::lock_guard lock(in->mu);
    ((*in).*series_)[labels_] = {id_, std::move(fn)};
  }
  ~SeriesRegistration() override {
    // The instrument is held weakly, so a registration may outlive it and then has nothing to
    // remove.
    auto in = in_.lock();
    if (!in) return;
    std::lock_guard lock(in->mu);
    Map& map = (*in).*series_;
    // If number 1 was replaced by number 2 under the same labels, destroying 1 finds 2 in the
    // entry and leaves it; destroying 2 erases it. The stored text may show the sample until the
    // next collection.
    if (auto it = map.find(labels_); it != map.end() && it->second.first == id_) map.erase(it);
  }

 private:
  const uint64_t id_ = next_registration.fetch_add(1);
  std::weak_ptr<Collector::Instrument> in_;
  Map Collector::Instrument::*series_;
  LabelSet labels_;
};

}  // namespace

Result<std::unique_ptr<Registration>> Meter::IntGaugeCallbackSeries(
    const std::string& name, const Attributes& attrs, std::function<std::optional<int64_t>()> fn) {
  if (!fn) return Fail(ErrInvalidParam);
  // Finds the family or creates it without a function of its own; the labelled series then joins
  // it.
  QM_ASSIGN_OR_RETURN(auto in, createCallback(name, true, {}, {}));
  using Fn = std::function<std::optional<int64_t>()>;
  // The caller must keep the returned object, as destroying it removes the series.
  return std::unique_ptr<Registration>(
      new SeriesRegistration<Fn>(in, &Collector::Instrument::int_series, MakeLabels(attrs), std::move(fn)));
}

Result<std::unique_ptr<Registration>> Meter::Float64GaugeCallbackSeries(
    const std::string& name, const Attributes& attrs, std::function<std::optional<double>()> fn) {
  if (!fn) return Fail(ErrInvalidParam);
  QM_ASSIGN_OR_RETURN(auto in, createCallback(name, false, {}, {}));
  using Fn = std::function<std::optional<double>()>;
  return std::unique_ptr<Registration>(
      new SeriesRegistration<Fn>(in, &Collector::Instrument::float_series, MakeLabels(attrs), std::move(fn)));
}

Result<ScrapeFunc> Meter::Scraper() {
  if (!scrape_) return Fail(ErrNoHTTPHandler);
  return scrape_;
}

}  // namespace quillmar::metric
