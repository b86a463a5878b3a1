#include "agent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/crypto.h"
#include "fixture/temp_dir.h"
#include "platform/fs.h"
#include "util/codec.h"

namespace vesk::agent {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<unreadable>";
}

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

const char kEmDash[] = "\xE2\x80\x94";

TEST(StateDir, EnvironmentThenHome) {
  {
    ScopedEnv env("VESK_STATE_DIR", "/srv/vesk");
    EXPECT_EQ("/srv/vesk", StateDir());
  }
  ScopedEnv home("HOME", "/home/ops");
  ScopedEnv empty("VESK_STATE_DIR", "");
  EXPECT_EQ("/home/ops/.vesk", StateDir());
}

TEST(Config, SavesIndentedAndLoadsBack) {
  TempDir tmp;
  const std::string dir = tmp / "state/nested";
  ASSERT_TRUE(SaveConfig(dir, {"https://cp.example", "acme-web-1", "ab12"}));
  EXPECT_EQ(
      "{\n  \"server\": \"https://cp.example\",\n  \"name\": \"acme-web-1\",\n"
      "  \"server_key\": \"ab12\"\n}",
      readFile(dir + "/config.json"));
  EXPECT_EQ(0700u, modeOf(dir));
  EXPECT_EQ(0600u, modeOf(dir + "/config.json"));
  auto cfg = LoadConfig(dir);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ("acme-web-1", cfg->Name);
  EXPECT_EQ("ab12", cfg->ServerKey);

  ASSERT_TRUE(SaveConfig(dir, {"https://cp.example", "acme-web-1", ""}));
  EXPECT_EQ("{\n  \"server\": \"https://cp.example\",\n  \"name\": \"acme-web-1\"\n}",
            readFile(dir + "/config.json"));
  EXPECT_TRUE(IsEnrolled(dir));
}

TEST(Config, LoadErrors) {
  TempDir tmp;
  const std::string missing =
      "not enrolled yet: run `vesk register` first (config.json missing in " + tmp.path() + ")";
  const std::string corrupt = std::string("corrupt config.json ") + kEmDash + " delete it and re-enroll";
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: a directory named config.json
    std::string want;
  } kCases[] = {
      {"empty server", R"({"server": "", "name": "a-b"})", corrupt},
      {"no name", R"({"server": "https://x", "other": 1})", corrupt},
      {"not json", "{server", ""},
      {"wrong type", R"({"server": 5, "name": "a-b"})", ""},
      {"directory", std::nullopt, missing},
  };
  {
    auto r = LoadConfig(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(missing, r.error().message());
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "config.json");
    if (c.content) {
      writeFile(tmp / "config.json", *c.content);
    } else {
      std::filesystem::create_directory(tmp / "config.json");
    }
    auto r = LoadConfig(tmp.path());
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, r.error().message());
    } else {  // the JSON decoder's own message
      EXPECT_NE(missing, r.error().message());
      EXPECT_NE(corrupt, r.error().message());
    }
    EXPECT_FALSE(IsEnrolled(tmp.path()));
  }
}

TEST(Identity, CreatedOnceWithTightModesAndReadBack) {
  TempDir tmp;
  const std::string dir = tmp / "fresh";
  auto first = LoadOrCreate(dir);
  ASSERT_TRUE(first) << first.error().message();
  auto e2e = LoadOrCreateE2EKey(dir);
  ASSERT_TRUE(e2e) << e2e.error().message();
  EXPECT_EQ(0700u, modeOf(dir));
  EXPECT_EQ(0600u, modeOf(dir + "/agent.key"));
  EXPECT_EQ(0600u, modeOf(dir + "/e2e.key"));

  const std::string text = readFile(dir + "/agent.key");
  EXPECT_EQ(128u, text.size());
  EXPECT_EQ(util::HexEncode(first->Priv.view()), text);
  EXPECT_EQ(util::HexEncode(first->Priv.sub(32, 32)), first->PubHex);
  // The key signs and the stored public half verifies it.
  auto sig = crypto::Ed25519Sign(first->Priv.view(), "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(first->Priv.sub(32, 32), "hello", *sig));

  auto again = LoadOrCreate(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->PubHex, again->PubHex);
  auto e2e_again = LoadOrCreateE2EKey(dir);
  ASSERT_TRUE(e2e_again);
  EXPECT_EQ(e2e->PublicKeyHex(), e2e_again->PublicKeyHex());
  EXPECT_EQ(util::HexEncode(e2e->Private.view()), readFile(dir + "/e2e.key"));
}

TEST(Identity, StoredFormIsTakenAsIsAndLooseModesTightened) {
  TempDir tmp;
  // A seed whose stored "public half" does not belong to it.
  const std::string priv = std::string(32, '\x11') + std::string(32, '\x22');
  std::string upper = util::HexEncode(priv);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeFile(tmp / "agent.key", upper, 0644);
  auto id = LoadOrCreate(tmp.path());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(std::string(64, '2'), id->PubHex);
  EXPECT_EQ(0600u, modeOf(tmp / "agent.key"));
  EXPECT_EQ(upper, readFile(tmp / "agent.key"));  // never rewritten
}

TEST(Identity, CorruptKeyFiles) {
  TempDir tmp;
  const std::string agent_err =
      std::string("corrupt agent key at ") + (tmp / "agent.key") + " " + kEmDash + " delete it and re-enroll";
  const std::string e2e_err =
      std::string("corrupt e2e key at ") + (tmp / "e2e.key") + " " + kEmDash + " delete it and re-enroll";
  const std::string good_agent(128, 'a');
  const struct {
    const char* name;
    std::string agent_key;
    std::string e2e_key;
  } kCases[] = {
      {"trailing line feed", good_agent + "\n", std::string(64, 'a') + "\n"},
      {"one byte short", std::string(126, 'a'), std::string(62, 'a')},
      {"odd digit count", std::string(127, 'a'), std::string(63, 'a')},
      {"not hex", std::string(127, 'a') + "g", std::string(63, 'a') + "z"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(tmp / "agent.key", c.agent_key);
    writeFile(tmp / "e2e.key", c.e2e_key);
    auto id = LoadOrCreate(tmp.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(agent_err, id.error().message());
    auto pair = LoadOrCreateE2EKey(tmp.path());
    ASSERT_FALSE(pair);
    EXPECT_EQ(e2e_err, pair.error().message());
    EXPECT_EQ(c.agent_key, readFile(tmp / "agent.key"));  // left as found
  }
}

TEST(E2EKey, PublicIsDerivedFromTheStoredScalar) {
  TempDir tmp;
  // RFC 7748 section 6.1: Alice's private key and public key.
  writeFile(tmp / "e2e.key", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pair = LoadOrCreateE2EKey(tmp.path());
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
            pair->PublicKeyHex());

  auto fresh = generateE2EKeyPair();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(32u, fresh->Private.size());
  auto derived = crypto::X25519Public(fresh->Private.view());
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, fresh->Public);
  EXPECT_FALSE(std::filesystem::exists(tmp / "agent.key"));  // in memory only
  auto id = NewIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(64u, id->Priv.size());
}

TEST(Hostname, NeverEmpty) { EXPECT_FALSE(hostname().empty()); }

}  // namespace
}  // namespace vesk::agent
