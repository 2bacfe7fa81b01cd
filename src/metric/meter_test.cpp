/*
 * Checks the meter through what it exposes: the tests build a meter with New, record to its
 * instruments or register callback gauges, then scrape and examine the text. Some checks search
 * the raw text for exact lines, while others go through ParsePrometheus and SampleValue, which see
 * names in the parser's normalised form. Scrapes within one collection period share a collection,
 * so tests that need fresh values shorten the period, wait it out or scrape only once. Callback
 * series last only as long as their Registration, which is why the tests hold on to the returned
 * results.
 */
#include "metric/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/prometheus_parser.h"
#include "support/promtool.h"

namespace quillmar::metric {
namespace {

using testing::ParsePrometheus;
using testing::SampleValue;

// Keeps the collection period that DaemonOptions gives, so a second scrape soon after the first
// may return the same text. Tests that change values between scrapes add WithCollectPeriod to the
// options themselves.
std::shared_ptr<Meter> DaemonMeter() {
  auto m = New(DaemonOptions());
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Discards the value and keeps only the error, so that calls returning different instrument types
// fit the one std::function<Status()> signature of a case table.
template <typename T>
Status Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Without a scraper this records a failure and returns an empty string, so the caller goes on with
// an empty text instead of dereferencing an error.
std::string Scrape(MetricService& m) {
  auto scrape = m.Scraper();
  EXPECT_TRUE(scrape.has_value());
  return scrape ? (*scrape)() : std::string();
}

// Series of one callback gauge from several owners: each its own labels, replaced by a second
// registration of the same labels, gone with its registration.
TEST(MeterGaugeSeries, OnePerOwner) {
  auto options = DaemonOptions();
  options.push_back(WithCollectPeriod(Duration(1)));  // every scrape collects afresh
  auto meter = New(options);
  ASSERT_TRUE(meter);
  auto& m = **meter;
  auto a = m.IntGaugeCallbackSeries("healthy_keepers", {{"rep_group", "a"}}, [] { return int64_t{1}; });
  auto b = m.IntGaugeCallbackSeries("healthy_keepers", {{"rep_group", "b"}}, [] { return int64_t{2}; });
  ASSERT_TRUE(a && b);
  // Registers the labels of a again while a's registration is still held. The series now takes its
  // value from this function, so the scrape must show 3 and not 1.
  auto a2 = m.IntGaugeCallbackSeries("healthy_keepers", {{"rep_group", "a"}}, [] { return int64_t{3}; });
  ASSERT_TRUE(a2);
  // Labels appear sorted by key, with service_name added by the meter. The trailing space ends the
  // series name, so appending "3\n" matches the whole value and not just a part of a longer
  // number.
  const std::string sa = "quillmard_healthy_keepers{rep_group=\"a\",service_name=\"quillmard\"} ";
  const std::string sb = "quillmard_healthy_keepers{rep_group=\"b\",service_name=\"quillmard\"} ";
  std::string text = Scrape(m);
  EXPECT_NE(text.find(sa + "3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(sb + "2\n"), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so both owners' series stand under a
  // single TYPE line. The text format allows only one per metric name.
  EXPECT_EQ(text.find("# TYPE quillmard_healthy_keepers gauge"), text.rfind("# TYPE quillmard_healthy_keepers gauge"));
  ASSERT_TRUE(ParsePrometheus(text).has_value()) << text;

  // The arrow reaches the unique_ptr inside the Result, so reset destroys the Registration itself.
  // Only b's series may go; the family and a's series have to remain.
  b->reset();
  text = Scrape(m);
  EXPECT_EQ(text.find(sb), std::string::npos) << text;
  EXPECT_NE(text.find(sa + "3\n"), std::string::npos) << text;
  // The name stays a gauge: another kind of instrument cannot take it.
  EXPECT_FALSE(m.IntCounter("healthy_keepers"));
}

// A series may have no value yet, and a registration removes only its own series: one that
// replaced it under the same labels (a service restarted beside its predecessor) stays.
TEST(MeterGaugeSeries, AbsentValuesAndReplacedRegistrations) {
  auto options = DaemonOptions();
  options.push_back(WithCollectPeriod(Duration(1)));
  auto meter = New(options);
  ASSERT_TRUE(meter);
  auto& m = **meter;
  // The callback reads this variable by reference, so assigning to it changes what the next
  // collection sees. It is declared before the registration and therefore outlives it.
  std::optional<double> seconds;
  auto last = m.Float64GaugeCallbackSeries("last_failover_duration_seconds", {{"rep_group", "a"}},
                                           [&] { return seconds; });
  ASSERT_TRUE(last);
  const std::string series =
      "quillmard_last_failover_duration_seconds{rep_group=\"a\",service_name=\"quillmard\"} ";
  std::string text = Scrape(m);
  // Searches for the bare family name, without labels, so a leftover HELP or TYPE line would fail
  // the check as well as a sample.
  EXPECT_EQ(text.find("quillmard_last_failover_duration_seconds"), std::string::npos)
      << "no sample, no family";
  // The same registration starts to yield a sample once its function has a value; nothing is
  // registered again.
  seconds = 2.5;
  text = Scrape(m);
  EXPECT_NE(text.find(series + "2.5\n"), std::string::npos) << text;
  ASSERT_TRUE(ParsePrometheus(text).has_value()) << text;
  // Integer and double series do not share a name.
  EXPECT_FALSE(m.IntGaugeCallbackSeries("last_failover_duration_seconds", {}, [] { return int64_t{1}; }));

  // Two registrations with the same labels return different values, 0 and 1, so the scrape tells
  // which of them is behind the series.
  auto old_keeper =
      m.IntGaugeCallbackSeries("database_healthy", {{"keeper", "k1"}}, [] { return int64_t{0}; });
  auto new_keeper =
      m.IntGaugeCallbackSeries("database_healthy", {{"keeper", "k1"}}, [] { return int64_t{1}; });
  ASSERT_TRUE(old_keeper && new_keeper);
  // The older registration goes after the newer one has taken over. If removal went by labels
  // alone, this would take the new keeper's series with it.
  old_keeper->reset();
  text = Scrape(m);
  EXPECT_NE(text.find("quillmard_database_healthy{keeper=\"k1\",service_name=\"quillmard\"} 1\n"),
            std::string::npos)
      << text;
  // With the last registration gone the whole family disappears, including its name in HELP and
  // TYPE lines.
  new_keeper->reset();
  EXPECT_EQ(Scrape(m).find("quillmard_database_healthy"), std::string::npos);
}

// Every family the daemon records to has HELP text; promtool, the tool operators lint with,
// finds nothing to say of an exposition holding all of them but the names that stay as they
// are. A family the list does not know has no HELP line.
TEST(MeterExposition, DaemonFamiliesPassPromtool) {
  auto m = DaemonMeter();
  // Holds the gauge registrations until after the scrape. Left in the loop's local variable, each
  // would be destroyed at the end of its iteration and its series would be missing from the text.
  std::vector<std::unique_ptr<Registration>> keep;
  for (const auto& f : DaemonFamilies()) {
    SCOPED_TRACE(f.name);
    // The listed type decides which kind of instrument is created, and each family gets one
    // recorded value or one callback series.
    if (f.type == "counter") {
      auto c = m->IntCounter(f.name);
      ASSERT_TRUE(c);
      (*c)->Add(1, {{"rep_group", "rg1"}});
    } else if (f.type == "histogram") {
      auto h = m->HistFloatCounter(f.name);
      ASSERT_TRUE(h);
      (*h)->Add(0.2, {{"method", "GET"}, {"url", "/x"}});
    } else {
      // A type other than the three handled here ends the test, so a new kind in the list cannot
      // pass unexercised.
      ASSERT_EQ(f.type, "gauge");
      auto g = m->IntGaugeCallbackSeries(f.name, {{"rep_group", "rg1"}}, [] { return int64_t{1}; });
      ASSERT_TRUE(g);
      keep.push_back(std::move(*g));
    }
  }
  // A deliberate outsider: it shows that an unlisted name gets no HELP line, and it gives promtool
  // one problem that it must report.
  ASSERT_TRUE(m->IntGaugeCallback("not_listed", [] { return int64_t{1}; }));
  const std::string text = Scrape(*m);
  for (const auto& f : DaemonFamilies()) {
    // The space after the name keeps a longer name from matching: the HELP line of request_time
    // does not count as one for request.
    EXPECT_NE(text.find("# HELP quillmard_" + f.name + " "), std::string::npos) << f.name;
  }
  EXPECT_EQ(text.find("# HELP quillmard_not_listed"), std::string::npos);
  ASSERT_TRUE(ParsePrometheus(text).has_value()) << text;
  // The skip comes after the HELP and parser checks, so those still run on machines without
  // promtool.
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  auto problems = testing::UnexpectedPromtoolProblems(text);
  ASSERT_TRUE(problems) << problems.error().Message();
  // Comparing the exact set works both ways: an additional problem fails the test, and so does
  // promtool missing the unlisted gauge.
  EXPECT_EQ(*problems, (std::set<std::string>{"quillmard_not_listed no help text"})) << text;
}

TEST(MeterNew, Options) {
  struct Case {
    std::vector<Option> options;
    std::string error;
  };
  // Each message is the specific reason followed by the text of ErrInvalidParam. An explicitly
  // empty service name is an error, whereas leaving the option out falls back to a default, as
  // checked after the loop.
  const std::vector<Case> cases = {
      {{}, "provider not selected: invalid param"},
      {{WithServiceName("x")}, "provider not selected: invalid param"},
      {{WithServiceName(""), WithPrometheus()}, "empty service name: invalid param"},
      {{WithPrometheus(), WithCollectPeriod(Duration(0))}, "collection period must be positive: invalid param"},
  };
  for (const auto& c : cases) {
    auto m = New(c.options);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.error);
    // Checks the error's kind apart from its text, since callers can test for the kind with Is.
    EXPECT_TRUE(m.error().Is(ErrInvalidParam));
  }
  auto plain = New({WithPrometheus()});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->ServiceName(), "quillmar-utils");
}

TEST(MeterInstruments, CreatedOnceAndKindChecked) {
  auto m = DaemonMeter();
  auto c1 = m->IntCounter("etcd_errors_total");
  auto c2 = m->IntCounter("etcd_errors_total");
  ASSERT_TRUE(c1 && c2);
  // Compares the pointers: both requests must return the very same instrument, not two that happen
  // to record under one name.
  EXPECT_EQ(c1->get(), c2->get());

  struct Case {
    std::function<Status()> ask;
    std::string error;
  };
  // Asking for another recording instrument under a counter's name gives the plain type mismatch,
  // while a callback gauge under that name fails with an init counter error that states the
  // reason.
  const std::vector<Case> cases = {
      {[&] { return Drop(m->IntGauge("etcd_errors_total")); }, "counter type mismatch"},
      {[&] { return Drop(m->FloatCounter("etcd_errors_total")); }, "counter type mismatch"},
      {[&] { return Drop(m->HistFloatCounter("etcd_errors_total")); }, "counter type mismatch"},
      {[&] { return m->IntGaugeCallback("etcd_errors_total", [] { return int64_t{1}; }); },
       "metric name already used by another instrument: init counter error"},
      {[&] { return Drop(m->IntCounter("")); }, "invalid counter name"},
  };
  for (const auto& c : cases) {
    auto st = c.ask();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // A name taken by a callback gauge cannot become another instrument.
  ASSERT_TRUE(m->IntGaugeCallback("uptime", [] { return int64_t{1}; }));
  auto taken = m->IntCounter("uptime");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(ErrInitCounter));
  // Integer and double callback gauges are different kinds too, so even another callback cannot
  // take the name.
  auto other_kind = m->Float64GaugeCallback("uptime", [] { return 1.0; });
  ASSERT_FALSE(other_kind.has_value());
  EXPECT_TRUE(other_kind.error().Is(ErrInitCounter));
}

// Records known values through every kind of instrument, then compares one scrape with a table of
// expected samples. The raw text is checked as well, because the parser's names differ from the
// exposed ones.
TEST(MeterExposition, ReadByThePrometheusParser) {
  auto m = DaemonMeter();
  auto errors = *m->IntCounter("etcd_errors_total");
  auto requests = *m->IntCounter("request");
  auto seconds = *m->FloatCounter("busy_seconds");
  auto times = *m->HistFloatCounter("request_time");
  auto unavailable = *m->IntGauge("etcd_unavailable_time_seconds");
  auto ratio = *m->Float64Gauge("ratio");
  // Never written to, yet expected in the exposition with the value 0. A callback series without a
  // value differs: it yields no sample.
  auto never_set = *m->IntGauge("never_set");
  ASSERT_TRUE(m->IntGaugeCallback("uptime", [] { return int64_t{42}; }));
  // Accepted without an error but without effect, so 42 is expected and not 7. The series calls
  // behave the other way round: there a second registration replaces the function.
  ASSERT_TRUE(m->IntGaugeCallback("uptime", [] { return int64_t{7}; }));  // the first function stays
  ASSERT_TRUE(m->Float64GaugeCallback("load", [] { return 0.25; }));
  // Characters not allowed in a Prometheus metric name turn into underscores, so this one is read
  // back as quillmard_odd_name_x.
  ASSERT_TRUE(m->IntGaugeCallback("odd.name-x", [] { return int64_t{3}; }));

  errors->Add(2);
  errors->Add(1);
  errors->Add(-5);  // counters never go down
  // The next two calls give the same three labels in a different order and must add up in one
  // series with the value 2. The URL holds a quote, a backslash and a newline to exercise label
  // escaping.
  requests->Add(1, {{"method", "GET"}, {"url", "/a\"b\\c\nd"}, {"code", "200"}});
  requests->Add(1, {{"code", "200"}, {"method", "GET"}, {"url", "/a\"b\\c\nd"}});
  // Reserved names are dropped; a repeated key keeps its last value.
  requests->Add(1, {{"service_name", "evil"}, {"le", "1"}, {"method", "PUT"}, {"method", "POST"}, {"url", "/x"},
                    {"code", "404"}});
  seconds->Add(1.5);
  seconds->Add(0.25);
  // Bucket counts are cumulative and upper bounds inclusive: 0.05 and 0.1 give 2 at le 0.1, 0.3
  // makes it 3 at 0.5, 3.0 makes it 4 at 5, and 100 is counted only under +Inf, giving 5. The sum
  // is 103.45.
  for (double v : {0.05, 0.1, 0.3, 3.0, 100.0}) times->Add(v, {{"method", "GET"}, {"url", "/x"}});
  unavailable->Set(12);
  ratio->Set(0.5);
  (void)never_set;

  const std::string text = Scrape(*m);
  // Our names are exactly the given ones ("request" has no "_total").
  EXPECT_NE(text.find("# TYPE quillmard_request "
                      "counter\nquillmard_request{code=\"200\",method=\"GET\",service_name=\"quillmard\",url="
                      "\"/a\\\"b\\\\c\\nd\"} 2\n"),
            std::string::npos)
      << text;
  auto fams = ParsePrometheus(text);
  ASSERT_TRUE(fams.has_value()) << fams.error().Message() << "\n" << text;

  // The labels leave out service_name, which the loop over all samples checks separately.
  struct Want {
    std::string family, type, sample;
    std::map<std::string, std::string> labels;
    double value;
  };
  const std::vector<Want> wants = {
      {"quillmard_etcd_errors", "counter", "quillmard_etcd_errors_total", {}, 3},
      {"quillmard_request", "counter", "quillmard_request_total", {{"method", "GET"}, {"url", "/a\"b\\c\nd"}, {"code", "200"}}, 2},
      {"quillmard_request", "counter", "quillmard_request_total", {{"method", "POST"}, {"url", "/x"}, {"code", "404"}}, 1},
      {"quillmard_busy_seconds", "counter", "quillmard_busy_seconds_total", {}, 1.75},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "0.1"}}, 2},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "0.5"}}, 3},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "2"}}, 3},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "5"}}, 4},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "50"}}, 4},
      {"quillmard_request_time", "histogram", "quillmard_request_time_bucket", {{"method", "GET"}, {"url", "/x"}, {"le", "+Inf"}}, 5},
      {"quillmard_request_time", "histogram", "quillmard_request_time_count", {{"method", "GET"}, {"url", "/x"}}, 5},
      {"quillmard_request_time", "histogram", "quillmard_request_time_sum", {{"method", "GET"}, {"url", "/x"}}, 103.45},
      {"quillmard_etcd_unavailable_time_seconds", "gauge", "quillmard_etcd_unavailable_time_seconds", {}, 12},
      {"quillmard_ratio", "gauge", "quillmard_ratio", {}, 0.5},
      {"quillmard_never_set", "gauge", "quillmard_never_set", {}, 0},
      {"quillmard_uptime", "gauge", "quillmard_uptime", {}, 42},
      {"quillmard_load", "gauge", "quillmard_load", {}, 0.25},
      {"quillmard_odd_name_x", "gauge", "quillmard_odd_name_x", {}, 3},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.sample);
    // Stops here when the family is missing, because at() on the next line would throw.
    ASSERT_TRUE(fams->contains(w.family)) << text;
    EXPECT_EQ(fams->at(w.family).type, w.type);
    auto v = SampleValue(*fams, w.family, w.sample, w.labels);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_DOUBLE_EQ(*v, w.value);
  }
  // The histogram has exactly the given bounds, and every series names the service.
  std::vector<std::string> les;
  for (const auto& [name, fam] : *fams) {
    for (const auto& s : fam.samples) {
      // A missing label is compared as an empty string, so the failure names the sample instead of
      // at() throwing.
      EXPECT_EQ(s.labels.count("service_name") ? s.labels.at("service_name") : "", "quillmard") << s.name;
      if (s.name == "quillmard_request_time_bucket") les.push_back(s.labels.at("le"));
    }
  }
  // Only one label set was recorded, so each bound occurs once, and comparing vectors also fixes
  // their ascending order.
  EXPECT_EQ(les, (std::vector<std::string>{"0.1", "0.5", "1", "2", "5", "10", "20", "50", "+Inf"}));
}

TEST(MeterExposition, CollectedAtMostOncePerPeriod) {
  auto m = DaemonMeter();
  std::atomic<int> calls{0};
  // Returns a new number on every call, so each fresh collection changes the text, and calls
  // counts the collections.
  ASSERT_TRUE(m->IntGaugeCallback("calls", [&] { return int64_t{++calls}; }));
  auto g = *m->IntGauge("g");
  g->Set(1);
  const std::string first = Scrape(*m);
  g->Set(2);
  EXPECT_EQ(Scrape(*m), first);  // within the period: the same collection
  EXPECT_EQ(calls.load(), 1);
  // The next period brings a new collection: wait for it rather than guess its time.
  std::string later = first;
  // Polls for at most 200 times 25 ms, about five seconds, and stops at the first text that
  // differs.
  for (int i = 0; i < 200 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    later = Scrape(*m);
  }
  EXPECT_NE(later, first);
  EXPECT_NE(later.find("quillmard_g{service_name=\"quillmard\"} 2\n"), std::string::npos) << later;
  // Exactly one more collection, however many times the loop scraped: the polls before it reused
  // the first one.
  EXPECT_EQ(calls.load(), 2);

  // After Close the observers are not called again (they may point at objects that are gone).
  m->Close();
  // A second Close has to be harmless.
  m->Close();
  // The pause is meant to let the last collection expire, so that an unchanged count comes from
  // Close and not from reuse.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Scrape(*m);
  EXPECT_EQ(calls.load(), 2);
}

// Four threads look up their instruments anew in each iteration, so creating, recording and
// scraping all overlap. No increment may be lost.
TEST(MeterInstruments, ConcurrentRecording) {
  auto m = New({WithServiceName("svc"), WithPrometheus(), WithCollectPeriod(Duration::Milliseconds(1))});
  ASSERT_TRUE(m.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        (*(*m)->IntCounter("hits"))->Add(1, {{"t", std::to_string(t % 2)}});
        (*(*m)->HistFloatCounter("lat"))->Add(0.2);
        // Each thread scrapes ten times during its run, and the 1 ms period makes many of these
        // collect while others record.
        if (i % 100 == 0) Scrape(**m);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Waits longer than the 1 ms period, so the final scrape collects again and includes the last
  // additions.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fams = ParsePrometheus(Scrape(**m));
  ASSERT_TRUE(fams.has_value());
  // The parser reads a counter's samples under the name with "_total".
  EXPECT_EQ(SampleValue(*fams, "svc_hits", "svc_hits_total", {{"t", "0"}}), 2000);
  // Threads 1 and 3 share this label value, as 0 and 2 share the other, hence 2 times 1000. The
  // histogram has no such split and counts all 4000.
  EXPECT_EQ(SampleValue(*fams, "svc_hits", "svc_hits_total", {{"t", "1"}}), 2000);
  EXPECT_EQ(SampleValue(*fams, "svc_lat", "svc_lat_count", {}), 4000);
}

}  // namespace
}  // namespace quillmar::metric
