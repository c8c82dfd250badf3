// Time per decode call of each family, on random codes (the usual case: most
// candidate quadrilaterals are not tags) and on valid codes turned at random.
// "Exhaustive" is the plain scan of every entry in every rotation; "Fast" is
// TagFamily::decode, which must give the same results.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "detector/tag_family.h"
#include "testing/decode_reference.h"

namespace {

using april::tag::TagFamily;

std::vector<uint64_t> sampleCodes(const TagFamily& family, bool valid) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> codes(1024);
  const uint64_t mask = (1ull << family.bitCount) - 1;
  for (uint64_t& code : codes) {
    if (valid) {
      code = family.codes[rng() % family.codes.size()];
      for (int r = static_cast<int>(rng() % 4); r > 0; --r) {
        code = TagFamily::rotateCode90(code, family.gridSize);
      }
    } else {
      code = rng() & mask;
    }
  }
  return codes;
}

template <bool kFast>
void runDecode(benchmark::State& state, bool valid) {
  const april::tag::TagFamilyPtr family = april::tag::makeFamily(static_cast<int>(state.range(0)));
  const std::vector<uint64_t> codes = sampleCodes(*family, valid);
  april::tag::DetectedTag det;
  size_t n = 0;
  for (auto _ : state) {
    if (kFast) {
      family->decode(codes[n++ & 1023], det);
    } else {
      korvid_testing::decodeExhaustive(*family, codes[n++ & 1023], det);
    }
    benchmark::DoNotOptimize(det.id);
  }
  state.SetLabel(family->familyName());
}

void BM_DecodeFastRandom(benchmark::State& s) { runDecode<true>(s, false); }
void BM_DecodeFastValid(benchmark::State& s) { runDecode<true>(s, true); }
void BM_DecodeExhaustiveRandom(benchmark::State& s) { runDecode<false>(s, false); }
void BM_DecodeExhaustiveValid(benchmark::State& s) { runDecode<false>(s, true); }

BENCHMARK(BM_DecodeFastRandom)->DenseRange(0, 4);
BENCHMARK(BM_DecodeFastValid)->DenseRange(0, 4);
BENCHMARK(BM_DecodeExhaustiveRandom)->DenseRange(0, 4);
BENCHMARK(BM_DecodeExhaustiveValid)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
