// Token validation on the protected routes: three SHA-512 day keys, then HMAC per key tried.
#include <benchmark/benchmark.h>

#include "token/token.h"

using namespace quillmar;

namespace {

token::Key KeyOf(unsigned char seed) {
  token::Key k;
  k.fill(seed);
  return k;
}

void BM_Validate(benchmark::State& state) {
  const token::DayKeyMaterial m{std::string(45, 'a'), std::string(25, 'b'), "%s.%d.%s:quillmar-bench"};
  std::vector<token::Key> long_term = {KeyOf(1), KeyOf(2)};
  token::Validator v(long_term, m);
  // range(0): 0 = signed with today's key (first tried), 1 = the last long-term key, 2 = refused.
  const token::Key key = state.range(0) == 0 ? token::DayKey(m, token::DayNumber(std::chrono::system_clock::now()))
                         : state.range(0) == 1 ? KeyOf(2)
                                               : KeyOf(9);
  const std::string t = *token::Sign(key, "HS256", {{"sub", "quillmarctl"}});
  for (auto _ : state) benchmark::DoNotOptimize(v.Validate(Context::Background(), t).has_value());
}
BENCHMARK(BM_Validate)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
