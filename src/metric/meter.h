// Meter: the process's MetricService, with its own registry and Prometheus text exposition.
//
// Every instrument's exposed name is the service name, "_" and the given name ("uptime" of the
// service "quillmard" is quillmard_uptime). Every exposed series carries the recorded
// attributes as labels (except the reserved "service_name" and "le") plus
// service_name="<service name>". Histograms use the bucket bounds 0.1, 0.5, 1, 2, 5, 10, 20,
// 50. Values are collected when scraped, at most once per collection period (1 s): a scrape
// within the period of the previous one sees the same values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/duration.h"
#include "metric/daemon_metrics.h"
#include "metric/metric.h"

namespace quillmar::metric {

class Meter;
class Collector;
struct CollectorInstrument;

// The histogram bucket upper bounds (seconds, for request durations).
inline const std::vector<double> kHistogramBounds = {0.1, 0.5, 1, 2, 5, 10, 20, 50};

// A New option: adjusts the meter before its provider is built.
using Option = std::function<Status(Meter&)>;

Option WithServiceName(std::string name);
// Selects the Prometheus provider: a registry collected on scrape, exposed by Scraper.
Option WithPrometheus();
// The collection period (1 s by default).
Option WithCollectPeriod(Duration period);
// HELP texts by given name (without the service prefix); a family without one has no HELP line.
Option WithHelp(std::map<std::string, std::string> help);

// The daemon's meter: service "quillmard", Prometheus, the HELP texts of DaemonFamilies().
std::vector<Option> DaemonOptions();

Result<std::shared_ptr<Meter>> New(const std::vector<Option>& options);

class Meter final : public MetricService {
 public:
  ~Meter() override;

  void Close() override;
  Result<std::shared_ptr<metric::Float64Gauge>> Float64Gauge(const std::string& name) override;
  Status Float64GaugeCallback(const std::string& name, std::function<double()> fn) override;
  Result<std::shared_ptr<metric::FloatCounter>> FloatCounter(const std::string& name) override;
  Result<ScrapeFunc> Scraper() override;
  Result<std::shared_ptr<metric::FloatCounter>> HistFloatCounter(const std::string& name) override;
  Result<std::shared_ptr<metric::IntCounter>> IntCounter(const std::string& name) override;
  Result<std::shared_ptr<metric::IntGauge>> IntGauge(const std::string& name) override;
  Status IntGaugeCallback(const std::string& name, std::function<int64_t()> fn) override;
  Result<std::unique_ptr<Registration>> IntGaugeCallbackSeries(
      const std::string& name, const Attributes& attrs, std::function<std::optional<int64_t>()> fn) override;
  Result<std::unique_ptr<Registration>> Float64GaugeCallbackSeries(
      const std::string& name, const Attributes& attrs, std::function<std::optional<double>()> fn) override;

  const std::string& ServiceName() const { return serviceName_; }

 private:
  friend Result<std::shared_ptr<Meter>> New(const std::vector<Option>& options);
  friend Option WithServiceName(std::string name);
  friend Option WithPrometheus();
  friend Option WithCollectPeriod(Duration period);
  friend Option WithHelp(std::map<std::string, std::string> help);
  friend Status initPrometheus(Meter& m);

  // The kinds of instrument kept in counters_.
  enum class Kind { kIntCounter, kFloatCounter, kHistogram, kIntGauge, kFloatGauge };
  struct Entry {
    Kind kind;
    std::shared_ptr<void> instrument;  // the wrapper of that kind
  };

  Meter() = default;
  std::string makeCounterName(const std::string& name) const { return serviceName_ + "_" + name; }
  // Get-or-create under mtx_; make builds the wrapper from the full name.
  Result<std::shared_ptr<void>> getOrCreate(
      const std::string& name, Kind kind,
      const std::function<Result<std::shared_ptr<void>>(const std::string&)>& make);
  // A callback gauge's family under a name no other kind of instrument holds.
  Result<std::shared_ptr<CollectorInstrument>> createCallback(const std::string& name, bool integer,
                                                              std::function<int64_t()> int_fn,
                                                              std::function<double()> float_fn);
  std::string helpFor(const std::string& name) const;

  std::string serviceName_ = "quillmar-utils";
  std::function<Status(Meter&)> providerBuilder_;
  std::shared_ptr<Collector> provider_;
  ScrapeFunc scrape_;
  std::once_flag once_;
  std::mutex mtx_;
  std::map<std::string, Entry> counters_;
  Duration timeout_ = Duration::Seconds(1);
  std::vector<std::function<void()>> closeActions_;
  std::map<std::string, std::string> help_;  // by given name
};

}  // namespace quillmar::metric
