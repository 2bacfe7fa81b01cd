// JSON encoding and decoding of a representative document: a record with nested records,
// optional members, durations, a time, lists and maps, about 1 kB of text.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace quillmar {
namespace {

// Times json::Encode and json::Decode on one fixed document. Both structs list their members for
// the codec in JsonFields, and Sample fills a Document with the same values on each call.
// BM_Encode builds the document once and encodes it in the loop; BM_Decode encodes it once and
// decodes that text in the loop, so preparing the input stays out of the timed part.
struct Member {
  std::string Name;
  int64_t Port = 0;
  bool Preferred = false;
  std::optional<Duration> Delay;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Name", &Member::Name), json::F("Port", &Member::Port),
                      json::F("Preferred", &Member::Preferred, json::kOmitEmpty),
                      json::F("delay", &Member::Delay, json::kOmitEmpty)};
  }
};

struct Document {
  uint64_t FormatVersion = 0;
  std::string ClusterUUID;
  Time Updated;
  Duration Interval;
  std::optional<std::vector<std::string>> HBA;
  std::map<std::string, std::string> Parameters;
  std::map<int64_t, std::vector<std::string>> Groups;
  std::vector<Member> Members;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("FormatVersion", &Document::FormatVersion), F("ClusterUUID", &Document::ClusterUUID),
                      F("Updated", &Document::Updated),           F("interval", &Document::Interval),
                      F("pgHBA", &Document::HBA),                 F("pgParameters", &Document::Parameters),
                      F("Groups", &Document::Groups),             F("Members", &Document::Members)};
  }
};

Document Sample() {
  Document d;
  d.FormatVersion = 2;
  d.ClusterUUID = "3f1c2a9e-8d44-4b7a-9c61-0e2f5d8b7a10";
  // A fraction of 123456789 ns gives the time nine significant decimals to write and parse.
  d.Updated = Time::FromUnixNanos(1797401815'123456789);
  d.Interval = Duration::Seconds(90);
  d.HBA = std::vector<std::string>{"host all all 0.0.0.0/0 md5", "local all all trust"};
  for (int i = 0; i < 8; ++i) d.Parameters["param_" + std::to_string(i)] = "value <" + std::to_string(i) + ">";
  // Neighbouring groups share a node: group 0 holds node0 and node1, group 3 holds node3 and
  // node4.
  for (int g = 0; g < 4; ++g) d.Groups[g] = {"node" + std::to_string(g), "node" + std::to_string(g + 1)};
  for (int m = 0; m < 6; ++m) {
    // Ports run from 5432 to 5437. Only member 0 is preferred, and members 1, 3 and 5 carry a
    // delay, so both states of the optional occur.
    d.Members.push_back(Member{"keeper_" + std::to_string(m), 5432 + m, m == 0,
                               m % 2 ? std::optional(Duration::Milliseconds(500)) : std::nullopt});
  }
  return d;
}

void BM_Encode(benchmark::State& state) {
  const Document d = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json::Encode(d);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const std::string text = json::Encode(Sample());
  for (auto _ : state) {
    auto d = json::Decode<Document>(text);
    // Nothing else reads d, so without this the compiler could drop the decode.
    benchmark::DoNotOptimize(d);
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode);

}  // namespace
}  // namespace quillmar

BENCHMARK_MAIN();
