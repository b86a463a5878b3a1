#include <benchmark/benchmark.h>

#include <string>

#include "platform/memory.h"
#include "policy/detail/normalize.h"
#include "policy/policy.h"

namespace vesk::policy {
namespace {

std::string rulesText(int denies, int allows) {
  std::string t;
  for (int i = 0; i < denies; ++i)
    t += "deny:Remove-Item -Path C:\\secret" + std::to_string(i) + " -Recurse\n";
  t += "allowonly\n";
  for (int i = 0; i < allows; ++i) t += "allow:tool" + std::to_string(i) + " run\n";
  return t;
}

// A 200-byte command text with two commands, quoting and an expansion, so
// that more than the plain rendering is built.
std::string command200() {
  std::string c =
      "tool7 run --input \"C:\\Data\\Reports\\2024\\quarterly.csv\" --format json "
      "--out ${OUT}/result.json && tool12 run --verbose --retries 3 --name 'nightly batch' ";
  while (c.size() < 200) c += 'x';
  return c.substr(0, 200);
}

// 70 rules: 50 deny rules and, in allow-list mode, 20 allow rules.
void BM_Evaluate200(benchmark::State& state) {
  Policy p;
  (void)p.Replace(rulesText(50, 20));
  const std::string cmd = command200();
  for (auto _ : state) {
    std::string r = p.Evaluate(cmd, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Evaluate200);

// 70 deny rules, no allow-list mode.
void BM_Evaluate200DenyOnly(benchmark::State& state) {
  std::string rules;
  for (int i = 0; i < 70; ++i)
    rules += "deny:Remove-Item -Path C:\\secret" + std::to_string(i) + "\n";
  Policy p;
  (void)p.Replace(rules);
  const std::string cmd = command200();
  for (auto _ : state) {
    std::string r = p.Evaluate(cmd, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Evaluate200DenyOnly);

// Megabytes of allowed commands (the 200-byte one, line after line) against
// the same 70 rules: every piece is judged, nothing stops early.
void BM_EvaluateLarge(benchmark::State& state) {
  platform::KeepLargeBuffers();  // as the executable does at start
  Policy p;
  (void)p.Replace(rulesText(50, 20));
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string cmd;
  while (cmd.size() < n) cmd += command200() + "\n";
  if (!p.Evaluate(cmd, {}).empty()) state.SkipWithError("the text should be allowed");
  for (auto _ : state) {
    std::string r = p.Evaluate(cmd, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateLarge)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Mixed text: letters, upper case, quotes, separators, white space and some
// non-ASCII, repeated to the requested size.
std::string mixedText(std::size_t n) {
  const std::string unit =
      "Get-ChildItem -Path \"C:\\Users\\\xC3\x89lodie\"\t| Where-Object { $_.Length -gt 1MB }"
      " ;  rm${IFS}-rf /tmp/'x' \xE3\x80\x80 $IFS\n";
  std::string s;
  s.reserve(n + unit.size());
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

void BM_Normalize(benchmark::State& state) {
  const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string r = Normalize(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Normalize)
    ->Arg(64 << 10)
    ->Arg(128 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

// Worst cases for evaluation: a 64 KiB rules text of many patterns against a
// megabyte of command text in allow-list mode (every rendering built).
void BM_EvaluateHostile(benchmark::State& state) {
  platform::KeepLargeBuffers();  // as the executable does at start
  std::string rules = "allowonly\nallow:a\n";
  for (int i = 0; rules.size() < 65536 - 16; ++i) rules += "deny:a{b" + std::to_string(i) + "\n";
  rules.resize(65536);
  Policy p;
  (void)p.Replace(rules);
  std::string cmd;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  while (cmd.size() < n) cmd += "a ${x} $'\\x61' {a,b} ; ";
  for (auto _ : state) {
    std::string r = p.Evaluate(cmd, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateHostile)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::policy
