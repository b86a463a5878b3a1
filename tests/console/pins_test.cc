#include "console/pins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "console/client.h"
#include "fixture/capture.h"
#include "fixture/control_plane.h"
#include "fixture/temp_dir.h"
#include "platform/fs.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ControlPlane;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kKeyA = std::string(62, 'a') + "01";
const std::string kKeyB = std::string(62, 'b') + "02";

class Pins : public ::testing::Test {
 protected:
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(tmp_ / "state");
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::uint32_t mode() {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 0777;
  }
  TempDir tmp_;
  std::string path_ = tmp_ / "state/e2e_pins.json";
  PinStore store_{path_};
};

TEST_F(Pins, FirstCheckPinsThenTheSameKeyIsSilent) {
  auto first = store_.Check("acme-web1", kKeyA, "acme");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  struct stat dir {};
  ::stat((tmp_ / "state").c_str(), &dir);
  EXPECT_EQ(0700u, dir.st_mode & 0777);
  EXPECT_EQ(0600u, mode());
  const std::string text = read();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\n  \"machines\": \\{\n    \"acme-web1\": \\{\n      \"pub_e2e\": \"" + kKeyA +
                 "\",\n      \"pinned_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\",\n"
                 "      \"org\": \"acme\"\n    \\}\n  \\}\n\\}\n")))
      << text;

  auto again = store_.Check("acme-web1", kKeyA, "acme");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(text, read());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(Pins, FileLayoutOrdersNamesByteWiseAndOmitsAnEmptyOrg) {
  ASSERT_TRUE(store_.Save(
      {{"b", {"k2", "T2", ""}}, {"B", {"k1", "T1", "o"}}, {"\xC3\xA9", {"k3", "T3", ""}}}));
  EXPECT_EQ(
      "{\n  \"machines\": {\n"
      "    \"B\": {\n      \"pub_e2e\": \"k1\",\n      \"pinned_at\": \"T1\",\n      \"org\": "
      "\"o\"\n    },\n"
      "    \"b\": {\n      \"pub_e2e\": \"k2\",\n      \"pinned_at\": \"T2\"\n    },\n"
      "    \"\xC3\xA9\": {\n      \"pub_e2e\": \"k3\",\n      \"pinned_at\": \"T3\"\n    }\n"
      "  }\n}\n",
      read());
  ASSERT_TRUE(store_.Save({}));
  EXPECT_EQ("{\n  \"machines\": {}\n}\n", read());
}

TEST_F(Pins, AChangedKeyIsRefusedWithTheWholeStory) {
  write(R"({"machines":{"acme-web1":{"pub_e2e":")" + kKeyA +
        R"(","pinned_at":"2026-12-14T09:05:03Z"}}})");
  const std::string before = read();
  for (const std::string& key : {kKeyB, [] {
                                   std::string upper = kKeyA;
                                   for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                   return upper;
                                 }()}) {
    SCOPED_TRACE(key);
    auto r = store_.Check("acme-web1", key, "acme");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        "the E2E key for acme-web1 changed \xE2\x80\x94 refusing to seal\n"
        "  pinned " +
            KeyFingerprint(kKeyA) +
            " (aaaaaaaaaaaa\xE2\x80\xA6"
            "aaaaaa01, on 2026-12-14T09:05:03Z)\n"
            "  now    " +
            KeyFingerprint(key) +
            "\n"
            "This is what a control plane substituting a key looks like, and also what a\n"
            "machine that re-enrolled with a fresh key looks like. If the machine was\n"
            "rebuilt or its state dir was wiped, accept the new key with:\n"
            "  vesk trust acme-web1\n"
            "If it was not, do not: run the command in plaintext instead (vesk exec --no-e2e),\n"
            "or investigate first.",
        r.error().message());
    EXPECT_EQ(before, read());
  }
}

TEST_F(Pins, TrustForgetListAndGet) {
  auto prev = store_.Trust("m1", kKeyA, "");
  ASSERT_TRUE(prev);
  EXPECT_EQ("", *prev);
  write(R"({"machines":{"m1":{"pub_e2e":")" + kKeyA + R"(","pinned_at":"2000-01-01T00:00:00Z"}}})");
  prev = store_.Trust("m1", kKeyA, "");
  ASSERT_TRUE(prev);
  EXPECT_EQ(kKeyA, *prev);
  auto pin = store_.Get("m1");
  ASSERT_TRUE(pin && *pin);
  EXPECT_NE("2000-01-01T00:00:00Z", (*pin)->PinnedAt);
  ASSERT_TRUE(store_.Trust("m0", kKeyB, "org"));
  EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), store_.List().value());

  auto gone = store_.Forget("m1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(store_.Get("m1").value().has_value());
  EXPECT_EQ((std::vector<std::string>{"m0"}), store_.List().value());
}

TEST_F(Pins, ForgetWithoutAFileStillWritesAnEmptyStore) {
  auto gone = store_.Forget("nobody");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ("{\n  \"machines\": {}\n}\n", read());
}

TEST_F(Pins, ALeftoverTempFileIsReplaced) {
  std::filesystem::create_directories(tmp_ / "state");
  std::ofstream(path_ + ".tmp") << "half a file";
  ::chmod((path_ + ".tmp").c_str(), 0644);
  ASSERT_TRUE(store_.Trust("m", kKeyA, ""));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_EQ(0600u, mode());
  EXPECT_EQ(kKeyA, store_.Get("m").value()->PubE2E);
}

TEST_F(Pins, LoadReadsLooseShapesAndTightensGroupAndOtherBits) {
  std::filesystem::create_directories(tmp_ / "state");
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    bool warned;
    std::size_t pins;
  } kCases[] = {
      {"null", "null", 0600, false, 0},
      {"no machines", R"({"other":1})", 0400, false, 0},
      {"null machines", R"({"machines":null})", 0700, false, 0},
      {"group readable", R"({"machines":{"m":{"pub_e2e":"k","x":1}}})", 0640, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.text, c.mode);
    CaptureFd err(2);
    auto pins = store_.Load();
    const std::string warning = err.Take();
    ASSERT_TRUE(pins) << pins.error().message();
    EXPECT_EQ(c.pins, pins->size());
    if (c.warned) {
      EXPECT_EQ("vesk: warning: " + path_ + " had permissions -rw-r-----; tightening to 0600\n",
                warning);
      EXPECT_EQ(0600u, mode());
    } else {
      EXPECT_EQ("", warning);
      EXPECT_EQ(static_cast<std::uint32_t>(c.mode), mode());
    }
  }
}

TEST_F(Pins, ACorruptFileStopsEveryOperation) {
  std::filesystem::create_directories(tmp_ / "state");
  for (const std::string text :
       {"{\"machines\": [", "{\"machines\": [1]}", "{\"machines\": {\"m\": 5}}"}) {
    SCOPED_TRACE(text);
    write(text);
    auto r = store_.Check("m", kKeyA, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(0u, r.error().message().find(path_ + " is not readable as JSON: "))
        << r.error().message();
    EXPECT_NE(std::string::npos,
              r.error().message().find(" (fix or delete it; deleting means the next sealed command "
                                       "re-pins every machine)"));
    EXPECT_FALSE(store_.Forget("m"));
    EXPECT_EQ(text, read());
  }
}

TEST_F(Pins, AFifoInThePinFilesPlaceIsRefusedNotWaitedOn) {
  std::filesystem::create_directories(tmp_ / "state");
  ASSERT_EQ(0, ::mkfifo(path_.c_str(), 0600));
  auto r = store_.Check("m", kKeyA, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(util::Is(r.error(), platform::ErrNotRegular)) << r.error().message();
}

TEST_F(Pins, AFirstPinThatCannotBeSavedSaysSo) {
  std::filesystem::create_directories(tmp_ / "state");
  std::filesystem::create_directory(path_ + ".tmp");
  std::ofstream(path_ + ".tmp/x") << "keeps the directory from being removed";
  auto r = store_.Check("m", kKeyA, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().message().find("could not record the E2E key for m: "))
      << r.error().message();
}

TEST(KeyFingerprint, FormsAndShortKeys) {
  EXPECT_EQ("sha256:invalid", KeyFingerprint("zz"));
  EXPECT_EQ("sha256:invalid", KeyFingerprint("abc"));
  // SHA-256 of nothing begins e3b0c44298fc1c14.
  EXPECT_EQ("sha256:e3b0c44298fc1c14", KeyFingerprint(""));
  EXPECT_EQ(KeyFingerprint("ABCD"), KeyFingerprint("abcd"));
  EXPECT_EQ(23u, KeyFingerprint(kKeyA).size());
  EXPECT_EQ(std::string(24, 'x'), ShortKey(std::string(24, 'x')));
  EXPECT_EQ(
      "0123456789ab\xE2\x80\xA6"
      "stuvwxyz",
      ShortKey("0123456789abcdefghijklmnopqrstuvwxyz"));
}

class TrustMachine : public ::testing::Test {
 protected:
  Client client() {
    ClientOptions o;
    o.transport.proxy = net::ProxyConfig{};
    return Client(Config{cp_.Url(), "k"}, o);
  }
  void target(const std::string& body) {
    cp_.On("GET /v1/machines/a%2Fb%20c/e2epub", [body](const net::ServerRequest&) {
      return net::ServerResponse{200, {}, body};
    });
  }
  TempDir state_;
  ScopedEnv env_{"VESK_STATE_DIR", state_.path()};
  ControlPlane cp_{false};
};

TEST_F(TrustMachine, PinsRepinsAndRefuses) {
  target(R"({"e2e_enabled":true,"pub_e2e":")" + kKeyA + R"(","e2e_org":"acme"})");
  auto first = client().TrustMachine("a/b c");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(KeyFingerprint(kKeyA), first->Fingerprint);
  EXPECT_EQ("", first->Previous);
  auto same = client().TrustMachine("a/b c");
  EXPECT_EQ(KeyFingerprint(kKeyA), same.value().Previous);
  target(R"({"e2e_enabled":true,"pub_e2e":")" + kKeyB + R"("})");
  auto changed = client().TrustMachine("a/b c");
  EXPECT_EQ(KeyFingerprint(kKeyA), changed.value().Previous);
  EXPECT_EQ(KeyFingerprint(kKeyB), changed.value().Fingerprint);
  auto details = client().PinnedKey("a/b c");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ(KeyFingerprint(kKeyB), (*details)->Fingerprint);
  EXPECT_EQ("", (*details)->Org);
  EXPECT_FALSE(client().PinnedKey("other").value().has_value());

  target(R"({"e2e_enabled":false,"e2e_reason":"  off for this org \n"})");
  EXPECT_EQ(
      "this control plane has sealing disabled for a/b c, so there is no key to trust: off "
      "for this org",
      client().TrustMachine("a/b c").error().message());
  target(R"({"e2e_enabled":true})");
  EXPECT_EQ(
      "a/b c has no E2E key (it enrolled before E2E existed, or the control plane did not "
      "advertise one) \xE2\x80\x94 re-enroll it to get one",
      client().TrustMachine("a/b c").error().message());
  target(R"({"error":"x"})");
  cp_.On("GET /v1/machines/a%2Fb%20c/e2epub", [](const net::ServerRequest&) {
    return net::ServerResponse{404, {}, R"({"error":"no such machine"})"};
  });
  EXPECT_EQ("no such machine", client().TrustMachine("a/b c").error().message());
}

}  // namespace
}  // namespace vesk::console
