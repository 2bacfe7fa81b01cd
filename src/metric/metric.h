// Metrics: the instruments every component records to, and the service that makes them.
//
// Code depends on MetricService and the four instrument interfaces only; Meter (meter.h) is the
// one implementation. Instruments are created once per name and shared: asking again for the
// same name and kind returns the same instrument. Recording (Add, Set) is safe from any thread.
//
// This module knows nothing of HTTP: the exposition route and the request-counting middleware
// live with the HTTP server (http/metrics.h) and reach the meter through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::metric {

// One label of a recorded value.
struct Attribute {
  std::string Key;
  std::string Value;
};
using Attributes = std::vector<Attribute>;

class IntCounter {
 public:
  virtual ~IntCounter() = default;
  // Adds v (negative values are ignored: counters only grow).
  virtual void Add(int64_t v, const Attributes& attrs = {}) = 0;
};

class FloatCounter {
 public:
  virtual ~FloatCounter() = default;
  // Adds v to a counter, or records one observation of v in a histogram.
  virtual void Add(double v, const Attributes& attrs = {}) = 0;
};

class IntGauge {
 public:
  virtual ~IntGauge() = default;
  virtual void Set(int64_t v) = 0;
};

class Float64Gauge {
 public:
  virtual ~Float64Gauge() = default;
  virtual void Set(double v) = 0;
};

// Keeps a registered series alive: the series leaves the exposition when this is destroyed.
class Registration {
 public:
  virtual ~Registration() = default;
};

// Renders the current exposition text; safe to call from any thread.
using ScrapeFunc = std::function<std::string()>;

extern const Error ErrInvalidParam;         // "invalid param"
extern const Error ErrNoHTTPHandler;        // "no http handler"
extern const Error ErrInvalidCounterName;   // "invalid counter name"
extern const Error ErrCounterTypeMismatch;  // "counter type mismatch"
extern const Error ErrInitCounter;          // "init counter error"

class MetricService {
 public:
  virtual ~MetricService() = default;

  // Stops collecting; runs once, later calls do nothing.
  virtual void Close() = 0;
  virtual Result<std::shared_ptr<metric::Float64Gauge>> Float64Gauge(const std::string& name) = 0;
  // A gauge whose value, at each collection, is fn's result. fn runs on the scraping thread
  // and must be safe to call concurrently with everything else.
  virtual Status Float64GaugeCallback(const std::string& name, std::function<double()> fn) = 0;
  virtual Result<std::shared_ptr<metric::FloatCounter>> FloatCounter(const std::string& name) = 0;
  // The exporter's scrape: the exposition text (Prometheus text format) of every instrument.
  // Fails with "no http handler" when no exporter was built.
  virtual Result<ScrapeFunc> Scraper() = 0;
  // A FloatCounter whose Add records into a histogram.
  virtual Result<std::shared_ptr<metric::FloatCounter>> HistFloatCounter(const std::string& name) = 0;
  virtual Result<std::shared_ptr<metric::IntCounter>> IntCounter(const std::string& name) = 0;
  virtual Result<std::shared_ptr<metric::IntGauge>> IntGauge(const std::string& name) = 0;
  virtual Status IntGaugeCallback(const std::string& name, std::function<int64_t()> fn) = 0;
  // One series of a callback gauge that several owners share, labelled with attrs: at each
  // collection it is fn's value, and no sample at all while fn has none (a value not known
  // yet). Each owner (a replication group's sentinel, say) registers its own attributes;
  // registering attributes already present replaces that series' function. fn runs on the
  // scraping thread, possibly just after the registration has gone: it must own what it reads
  // (capture shared state, not the owner's this).
  virtual Result<std::unique_ptr<Registration>> IntGaugeCallbackSeries(
      const std::string& name, const Attributes& attrs, std::function<std::optional<int64_t>()> fn) = 0;
  // The same for a gauge of doubles. A name is either an integer or a double family.
  virtual Result<std::unique_ptr<Registration>> Float64GaugeCallbackSeries(
      const std::string& name, const Attributes& attrs, std::function<std::optional<double>()> fn) = 0;
};

}  // namespace quillmar::metric
