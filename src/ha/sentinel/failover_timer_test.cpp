// The timing of master changes from the leader's cycles: where a change begins (a failure, a
// switchover's fence, the change itself), where it ends (the new master promoted), and what a
// chained change, a new leadership or another writer do to it.
#include "ha/sentinel/failover_timer.h"

#include <gtest/gtest.h>

#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {
namespace {

// One database of a cycle's data: generation, reported generation, health, fenced or not.
struct DBState {
  std::string uid;
  int64_t generation = 2;
  // Equal to generation by default, so a database given only a uid counts as settled. A pending
  // promotion is modelled by raising generation to 3 while this stays at 2.
  int64_t reported = 2;
  bool healthy = true;
  bool fenced = false;
};

// An empty master stands for a group that has not elected one yet. Nothing checks that a named
// master is among dbs, so a scenario has to list it itself.
cluster::ClusterData Data(const std::string& master, std::vector<DBState> dbs) {
  cluster::ClusterData cd = cluster::NewClusterData(cluster::NewCluster("c1", cluster::ClusterSpec{}));
  cd.Cluster->Status.Master = master;
  for (const auto& s : dbs) {
    cluster::DB db{.UID = s.uid, .Generation = s.generation};
    // Assigned before the fence is written through it: a later assignment would wipe the fence
    // out.
    db.Spec = cluster::DBSpec{.KeeperUID = "k-" + s.uid};
    db.Status.CurrentGeneration = s.reported;
    db.Status.Healthy = s.healthy;
    if (s.fenced) {
      // A fence shows only in the spec: synchronous replication with the placeholder as its sole
      // external standby. Generation and health stay as the scenario gave them.
      db.Spec->SynchronousReplication = true;
      db.Spec->ExternalSynchronousStandbys = std::vector<std::string>{kFakeStandbyName};
    }
    // Keyed by uid, so a second state for the same database would replace the first.
    cd.DBs[s.uid] = db;
  }
  return cd;
}

// One leader cycle: the data read (fresh status) and written, at `now` seconds, with the time
// the read master was first found failing; what the timer should say of it.
struct Step {
  int64_t now;
  // Held by value because Cycle only refers to its data: the step has to outlive the Observe call
  // that reads it.
  cluster::ClusterData read, written;
  // A point on the same clock as now, not an elapsed time; unset means that no failure was
  // recorded.
  std::optional<int64_t> failing_since;
  bool changed = false;
  // An elapsed time, unlike now: a change that begins at 4 and is found complete at 15 gives 11.
  std::optional<int64_t> finished;  // seconds
  bool reset_before = false;        // a new leadership starts with this cycle
};

// The timer counts in nanoseconds while the scenarios use whole seconds, so S(4) is 4,000,000,000.
int64_t S(int64_t seconds) { return Duration::Seconds(seconds).Nanoseconds(); }

TEST(FailoverTimer, Scenarios) {
  const DBState d1{"d1"}, d2{"d2"}, d3{"d3"};
  const DBState d1_failed{.uid = "d1", .healthy = false};
  const DBState d1_fenced{.uid = "d1", .fenced = true};
  // d2 made master: its generation raised, not reported yet, then reported.
  const DBState d2_promoting{.uid = "d2", .generation = 3, .reported = 2};
  const DBState d2_promoted{.uid = "d2", .generation = 3, .reported = 3};
  // Still reporting generation 2, so d2 fails before its promotion ever showed. The change begun
  // at 5 therefore stays open, and d2's own failure at 12 must not restart it: the result is 20 -
  // 5 = 15, not 8.
  const DBState d2_failed{.uid = "d2", .generation = 3, .reported = 2, .healthy = false};
  // The chained scenario already writes this state at 14 yet expects the end only at 20: a
  // promotion counts once a cycle reads it, not when it is written.
  const DBState d3_promoted{.uid = "d3", .generation = 3, .reported = 3};

  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // The switchover counts from its fence, 17 - 10 = 7. Once that fence is lifted, the later change
  // counts from its own cycle, 31 - 30 = 1. Steps without finished matter too: the one at 20 in
  // the first scenario checks that a completed change is reported once.
  const std::vector<Scenario> scenarios = {
      {"a failed master: from its first failure to the new master's promotion",
       {{.now = 10,
         .read = Data("d1", {d1_failed, d2}),
         .written = Data("d2", {d2_promoting}),
         .failing_since = 4,
         .changed = true},
        {.now = 12, .read = Data("d2", {d2_promoting}), .written = Data("d2", {d2_promoting})},
        {.now = 15, .read = Data("d2", {d2_promoted}), .written = Data("d2", {d2_promoted}), .finished = 11},
        {.now = 20, .read = Data("d2", {d2_promoted}), .written = Data("d2", {d2_promoted})}}},
      {"a switchover: from the cycle that fenced the master",
       {{.now = 10, .read = Data("d1", {d1, d2}), .written = Data("d1", {d1_fenced, d2})},
        {.now = 12, .read = Data("d1", {d1_fenced, d2}), .written = Data("d1", {d1_fenced, d2})},
        {.now = 14,
         .read = Data("d1", {d1_fenced, d2}),
         .written = Data("d2", {d2_promoting}),
         .changed = true},
        {.now = 17, .read = Data("d2", {d2_promoted}), .written = Data("d2", {d2_promoted}), .finished = 7}}},
      {"a fence that was lifted does not count",
       {{.now = 10, .read = Data("d1", {d1, d2}), .written = Data("d1", {d1_fenced, d2})},
        {.now = 12, .read = Data("d1", {d1_fenced, d2}), .written = Data("d1", {d1, d2})},
        {.now = 30, .read = Data("d1", {d1, d2}), .written = Data("d2", {d2_promoting}), .changed = true},
        {.now = 31, .read = Data("d2", {d2_promoted}), .written = Data("d2", {d2_promoted}), .finished = 1}}},
      {"a second failure before the promotion continues the first change",
       {{.now = 10,
         .read = Data("d1", {d1_failed, d2, d3}),
         .written = Data("d2", {d2_promoting, d3}),
         .failing_since = 5,
         .changed = true},
        {.now = 14,
         .read = Data("d2", {d2_failed, d3}),
         .written = Data("d3", {d3_promoted}),
         .failing_since = 12,
         .changed = true},
        {.now = 20,
         .read = Data("d3", {d3_promoted}),
         .written = Data("d3", {d3_promoted}),
         .finished = 15}}},
      {"a new leadership does not finish what an earlier one began",
       {{.now = 10,
         .read = Data("d1", {d1_failed, d2}),
         .written = Data("d2", {d2_promoting}),
         .failing_since = 4,
         .changed = true},
        {.now = 15,
         .read = Data("d2", {d2_promoted}),
         .written = Data("d2", {d2_promoted}),
         .reset_before = true}}},
      {"another writer's master is not timed",
       {{.now = 10,
         .read = Data("d1", {d1_failed, d2, d3}),
         .written = Data("d2", {d2_promoting, d3}),
         .failing_since = 4,
         .changed = true},
        {.now = 15, .read = Data("d3", {d3_promoted}), .written = Data("d3", {d3_promoted})}}},
      {"initialisation elects the first master: no change",
       {{.now = 10, .read = Data("", {d1}), .written = Data("d1", {d1})},
        {.now = 12, .read = Data("d1", {d1}), .written = Data("d1", {d1})}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A fresh timer for each scenario, kept across its steps, since what it remembers between
    // cycles is what is being tested.
    FailoverTimer timer;
    for (const auto& st : sc.steps) {
      SCOPED_TRACE(st.now);
      // Reset comes before Observe, so the promoted master read in this same cycle already meets a
      // timer that waits for nothing.
      if (st.reset_before) timer.Reset();
      std::optional<int64_t> failing;
      // Converted only when set, as a plain 0 would pass for a real failure time.
      if (st.failing_since) failing = S(*st.failing_since);
      const auto out = timer.Observe(
          {.read = st.read, .written = st.written, .now = S(st.now), .master_failing_since = failing});
      EXPECT_EQ(out.master_changed, st.changed);
      // An assertion rather than an expectation: a mismatch ends the test here, before the
      // dereference below could touch an empty finished.
      ASSERT_EQ(out.finished.has_value(), st.finished.has_value());
      if (st.finished) {
        EXPECT_EQ(out.finished->Nanoseconds(), S(*st.finished));
      }
    }
  }
}

}  // namespace
}  // namespace quillmar::ha::sentinel
