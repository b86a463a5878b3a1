// The memory one incoming frame can take: every record read from the worst
// 8 MiB shapes, with every allocation of the process counted. Its own
// executable, since it replaces the global allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "protocol/records.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace vesk::protocol {
namespace {

constexpr std::size_t kFrame = 8u << 20;  // the WebSocket read limit

// The most memory live at once while f runs, above what was live before.
std::size_t peakDuring(const std::function<void()>& f) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

// head + repeats of unit until the text is kFrame long with tail.
std::string fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  s.reserve(kFrame);
  while (s.size() + unit.size() + tail.size() <= kFrame) s += unit;
  if (s.back() == ',') s.pop_back();
  return s + tail;
}

// Shapes a record binds nothing of: each value a node of its own.
struct Shape {
  const char* name;
  std::string text;
  bool every_record;  // else only the two records with owned forms
};

std::vector<Shape> worstShapes() {
  std::string keys = "{";
  for (std::size_t i = 0; keys.size() + 7 < kFrame; ++i) {
    keys += '"';
    keys += static_cast<char>('a' + i % 26);
    keys += "\":0,";
  }
  keys.back() = '}';
  return {
      {"unknown member holding numbers", fill(R"({"type":"x","z":[)", "0,", "]}"), true},
      {"array of empty arrays", fill("[", "[],", "]"), true},
      {"object of one-letter keys", keys, true},
      {"unknown member holding empty objects", fill(R"({"z":[)", "{},", "]}"), false},
      {"unknown member nested deep, many times",
       fill(R"({"z":[)", std::string(900, '[') + std::string(900, ']') + ",", "]}"), false},
      {"unknown member holding escapes", fill(R"({"z":")", "\\u00e9", "\"}"), false},
      {"unknown object of unknown members", fill(R"({"z":{)", R"("k":null,)", "}}"), false},
  };
}

// Reads text as each record type, plainly and, where offered, taking the
// text over.
std::vector<std::pair<const char*, std::function<util::Status(std::string)>>> readers(
    bool every_record) {
  auto plain = [](auto record) {
    return [record](std::string text) mutable { return Unmarshal(text, &record); };
  };
  if (!every_record) {
    return {
        {"Envelope", plain(Envelope{})},
        {"Envelope owned",
         [](std::string t) {
           Envelope e;
           return UnmarshalOwned(std::move(t), &e);
         }},
        {"ExecResult", plain(ExecResult{})},
        {"ExecResult owned",
         [](std::string t) {
           ExecResult r;
           return UnmarshalOwned(std::move(t), &r);
         }},
    };
  }
  return {
      {"Envelope", plain(Envelope{})},
      {"Envelope owned",
       [](std::string t) {
         Envelope e;
         return UnmarshalOwned(std::move(t), &e);
       }},
      {"HelloRequest", plain(HelloRequest{})},
      {"HelloResponse", plain(HelloResponse{})},
      {"ExecCommand", plain(ExecCommand{})},
      {"SealedExecCommand", plain(SealedExecCommand{})},
      {"ExecResult", plain(ExecResult{})},
      {"ExecResult owned",
       [](std::string t) {
         ExecResult r;
         return UnmarshalOwned(std::move(t), &r);
       }},
      {"SealedExecResult", plain(SealedExecResult{})},
      {"StreamStart", plain(StreamStart{})},
      {"StreamOut", plain(StreamOut{})},
      {"StreamEnd", plain(StreamEnd{})},
      {"StreamStdin", plain(StreamStdin{})},
      {"StreamApprovalNeeded", plain(StreamApprovalNeeded{})},
      {"PolicyUpdate", plain(PolicyUpdate{})},
      {"PolicyAck", plain(PolicyAck{})},
      {"UpdateCommand", plain(UpdateCommand{})},
      {"PairStartReq", plain(PairStartReq{})},
      {"PairStartResponse", plain(PairStartResponse{})},
      {"PairStatusReq", plain(PairStatusReq{})},
      {"PairStatusResponse", plain(PairStatusResponse{})},
      {"PairClaimRequest", plain(PairClaimRequest{})},
      {"RegisterAPIKeyReq", plain(RegisterAPIKeyReq{})},
  };
}

TEST(DecodeMemory, WorstShapesStayWithinFourTimesTheFrame) {
  const std::size_t limit = 4 * kFrame;
  for (const auto& shape : worstShapes()) {
    SCOPED_TRACE(shape.name);
    ASSERT_GE(shape.text.size(), kFrame - 2000);
    ASSERT_LE(shape.text.size(), kFrame);
    for (const auto& [record, read] : readers(shape.every_record)) {
      SCOPED_TRACE(record);
      std::string text = shape.text;
      util::Status st;
      const std::size_t peak = peakDuring([&] { st = read(std::move(text)); });
      EXPECT_LE(peak, limit) << peak / (1 << 20) << " MiB";
    }
  }
}

// Members a record does bind, as large as a frame allows: the decoder adds
// at most one copy of the text to what the record itself holds.
TEST(DecodeMemory, LargeBoundMembersCostAboutTheirOwnSize) {
  const std::size_t limit = 4 * kFrame;
  const struct {
    const char* name;
    std::string text;
    std::function<util::Status(std::string)> read;
  } kCases[] = {
      {"envelope payload", fill(R"({"type":"x","payload":[)", "[],", "]}"),
       [](std::string t) {
         Envelope e;
         return Unmarshal(t, &e);
       }},
      {"envelope payload, owned", fill(R"({"type":"x","payload":[)", "[],", "]}"),
       [](std::string t) {
         Envelope e;
         return UnmarshalOwned(std::move(t), &e);
       }},
      {"result output with escapes", fill(R"({"stdout":")", "\\u00e9\\n", "\"}"),
       [](std::string t) {
         ExecResult r;
         return Unmarshal(t, &r);
       }},
      {"result output, owned", fill(R"({"stdout":")", "ab", "\"}"),
       [](std::string t) {
         ExecResult r;
         return UnmarshalOwned(std::move(t), &r);
       }},
      {"invalid UTF-8 repaired", fill(R"({"stdout":")", "\xE9", "\"}"),
       [](std::string t) {
         ExecResult r;
         return Unmarshal(t, &r);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    util::Status st;
    const std::size_t peak = peakDuring([&] { st = c.read(std::move(text)); });
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_LE(peak, limit) << peak / (1 << 20) << " MiB";
  }
}

}  // namespace
}  // namespace vesk::protocol
