// Sealing throughput against the bare AEAD it is built on, and the latency of
// sealing one small command (what the console does per request).
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto.h"
#include "e2e/e2e.h"

namespace {

using namespace vesk;

constexpr std::size_t kLarge = 8 << 20;

void BM_RawAeadSealOpen8MiB(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const std::string aad(32, 'a');
  const std::string plaintext(kLarge, 'p');
  for (auto _ : state) {
    auto sealed = crypto::AeadSeal(key, nonce, plaintext, aad);
    auto opened = crypto::AeadOpen(key, nonce, *sealed, aad);
    if (!opened || opened->size() != kLarge) state.SkipWithError("aead failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_RawAeadSealOpen8MiB)->Unit(benchmark::kMillisecond);

void BM_SealOpen8MiB(benchmark::State& state) {
  auto pair = e2e::GenerateKeyPair();
  const std::string plaintext(kLarge, 'p');
  for (auto _ : state) {
    auto sealed = e2e::Seal(pair->Public, plaintext);
    auto opened = e2e::Open(pair->Private.view(), *sealed);
    if (!opened || opened->size() != kLarge) state.SkipWithError("seal/open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_SealOpen8MiB)->Unit(benchmark::kMillisecond);

void BM_SealSmallCommand(benchmark::State& state) {
  auto pair = e2e::GenerateKeyPair();
  const std::string command = R"({"argv":["Get-Process"],"command":"Get-Process","timeout":30})";
  for (auto _ : state) {
    auto sealed = e2e::Seal(pair->Public, command);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealSmallCommand)->Unit(benchmark::kMicrosecond);

void BM_OpenSmallCommand(benchmark::State& state) {
  auto pair = e2e::GenerateKeyPair();
  auto sealed = e2e::Seal(pair->Public, R"({"argv":["dir"],"command":"dir","timeout":30})");
  for (auto _ : state) {
    auto opened = e2e::Open(pair->Private.view(), *sealed);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenSmallCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
