#include "agent/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "crypto/crypto.h"
#include "fixture/temp_dir.h"
#include "platform/detail/fs.h"
#include "platform/fs.h"
#include "platform/host.h"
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
    EXPECT_EQ("/srv/vesk", platform::StateDir());
  }
  ScopedEnv home("HOME", "/home/ops");
  ScopedEnv empty("VESK_STATE_DIR", "");
  EXPECT_EQ("/home/ops/.vesk", platform::StateDir());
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
  const std::string corrupt =
      std::string("corrupt config.json ") + kEmDash + " delete it and re-enroll";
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
  auto sealing = LoadOrCreateE2EKey(dir);
  ASSERT_TRUE(sealing) << sealing.error().message();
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
  auto sealing_again = LoadOrCreateE2EKey(dir);
  ASSERT_TRUE(sealing_again);
  EXPECT_EQ(e2e::PublicKeyHex(*sealing), e2e::PublicKeyHex(*sealing_again));
  EXPECT_EQ(util::HexEncode(sealing->Private.view()), readFile(dir + "/e2e.key"));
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
  const std::string agent_err = std::string("corrupt agent key at ") + (tmp / "agent.key") + " " +
                                kEmDash + " delete it and re-enroll";
  const std::string e2e_err = std::string("corrupt e2e key at ") + (tmp / "e2e.key") + " " +
                              kEmDash + " delete it and re-enroll";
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
            e2e::PublicKeyHex(*pair));

  auto fresh = e2e::GenerateKeyPair();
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

// Bad files in place of each state file end in an error value: never a crash,
// never a read of /dev/zero until memory runs out, never a wait on a FIFO.
TEST(StateFiles, BadFilesInPlaceAreErrors) {
  const struct {
    const char* name;
    void (*make)(const std::string& path);
  } kKinds[] = {
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }},
  };
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir tmp;
    for (const char* file : {"agent.key", "e2e.key", "config.json"}) kind.make(tmp / file);
    auto id = LoadOrCreate(tmp.path());
    ASSERT_FALSE(id);
    EXPECT_TRUE(util::Is(id.error(), platform::ErrNotRegular)) << id.error().message();
    auto sealing = LoadOrCreateE2EKey(tmp.path());
    ASSERT_FALSE(sealing);
    EXPECT_TRUE(util::Is(sealing.error(), platform::ErrNotRegular)) << sealing.error().message();
    auto cfg = LoadConfig(tmp.path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(
        "not enrolled yet: run `vesk register` first (config.json missing in " + tmp.path() + ")",
        cfg.error().message());
    EXPECT_FALSE(IsEnrolled(tmp.path()));
  }
}

// Key files are never followed through a link: a dangling one does not put
// the new key at its target, and a linked key's target keeps its mode.
TEST(StateFiles, KeyFilesAreNeverFollowedThroughALink) {
  TempDir tmp;
  const std::string elsewhere = tmp / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const std::string dir = tmp / "state";
  std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(elsewhere + "/agent.key", dir + "/agent.key");
  std::filesystem::create_symlink(elsewhere + "/e2e.key", dir + "/e2e.key");
  auto id = LoadOrCreate(dir);
  ASSERT_FALSE(id);
  EXPECT_EQ("open " + dir + "/agent.key: not a regular file (symbolic link)", id.error().message());
  EXPECT_FALSE(LoadOrCreateE2EKey(dir));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/agent.key"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/e2e.key"));

  // Now the targets exist, valid and readable by others.
  writeFile(elsewhere + "/agent.key", std::string(128, 'a'), 0644);
  writeFile(elsewhere + "/e2e.key", std::string(64, 'a'), 0644);
  EXPECT_FALSE(LoadOrCreate(dir));
  EXPECT_FALSE(LoadOrCreateE2EKey(dir));
  EXPECT_EQ(0644u, modeOf(elsewhere + "/agent.key"));
  EXPECT_EQ(0644u, modeOf(elsewhere + "/e2e.key"));
}

TEST(StateFiles, SaveConfigReplacesALooseFileWithA0600One) {
  TempDir tmp;
  writeFile(tmp / "config.json", "{}", 0644);
  ASSERT_TRUE(SaveConfig(tmp.path(), {"https://cp.example", "acme-web-1", ""}));
  EXPECT_EQ(0600u, modeOf(tmp / "config.json"));
  EXPECT_TRUE(IsEnrolled(tmp.path()));
}

// A full disk fails the write and keeps what was there: the enrollment stays,
// and no empty key file is left to be "corrupt" at every later load.
TEST(StateFiles, AFullDiskKeepsTheEnrollmentAndLeavesNoEmptyKey) {
  TempDir tmp;
  struct Lift {
    ~Lift() { platform::detail::SetWriteSpaceForTests(std::nullopt); }
  } lift;
  ASSERT_TRUE(SaveConfig(tmp.path(), {"https://cp.example", "acme-web-1", "ab12"}));
  const std::string before = readFile(tmp / "config.json");

  platform::detail::SetWriteSpaceForTests(20);
  EXPECT_FALSE(SaveConfig(tmp.path(), {"https://cp.example", "acme-web-2", "cd34"}));
  EXPECT_EQ(before, readFile(tmp / "config.json"));
  EXPECT_TRUE(IsEnrolled(tmp.path()));

  platform::detail::SetWriteSpaceForTests(20);
  auto id = LoadOrCreate(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ("write " + (tmp / "agent.key") + ": no space left on device", id.error().message());
  platform::detail::SetWriteSpaceForTests(20);
  EXPECT_FALSE(LoadOrCreateE2EKey(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "agent.key"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "e2e.key"));

  // With space again the keys are made as on a fresh host.
  platform::detail::SetWriteSpaceForTests(std::nullopt);
  EXPECT_TRUE(LoadOrCreate(tmp.path()));
  EXPECT_TRUE(LoadOrCreateE2EKey(tmp.path()));
}

// What a real full disk does: a 64 KiB tmpfs, mounted in a child process's
// own mount namespace where the system lets a test make one.
TEST(StateFiles, ARealFullDiskKeepsTheEnrollment) {
  TempDir tmp;
  const std::string dir = tmp / "disk";
  std::filesystem::create_directory(dir);
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::close(out[0]);
    auto report = [&](const std::string& what) {
      (void)!::write(out[1], what.data(), what.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) report("skip: no mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      report("skip: cannot mount a tmpfs");
    }
    const Config good{"https://cp.example", "acme-web-1", std::string(64, 'a')};
    if (!SaveConfig(dir, good)) report("first save failed");
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    static const char kBlock[4096] = {};
    while (::write(fd, kBlock, sizeof kBlock) > 0) {
    }
    if (errno != ENOSPC) report("filler: " + std::to_string(errno));
    ::close(fd);
    std::string problems;
    if (LoadOrCreate(dir)) problems += "identity made on a full disk; ";
    if (LoadOrCreateE2EKey(dir)) problems += "sealing key made on a full disk; ";
    auto st = SaveConfig(dir, {"https://cp.example", "acme-web-2", std::string(64, 'b')});
    if (st) problems += "save on a full disk succeeded; ";
    auto cfg = LoadConfig(dir);
    if (!cfg) {
      problems += "enrollment lost: " + cfg.error().message() + "; ";
    } else if (cfg->Name != good.Name) {
      problems += "config changed to " + cfg->Name + "; ";
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    if (names != std::set<std::string>{"config.json", "filler"}) {
      for (const auto& n : names) problems += n + " ";
      problems += "left; ";
    }
    report(problems.empty() ? "ok: " + st.error().message() : problems);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  ::waitpid(kid, nullptr, 0);
  if (got.rfind("skip", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ("ok: write " + dir + "/config.json: no space left on device", got);
}

// Two processes started together on a fresh host end with one identity and
// one sealing key. Each trial releases both at once from a pipe.
TEST(StateFiles, TwoProcessesAtOnceShareOneIdentity) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    TempDir tmp;
    const std::string dir = tmp / "state";
    int go[2], out[2];
    ASSERT_EQ(0, ::pipe(go));
    ASSERT_EQ(0, ::pipe(out));
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // returns when the parent closes go
        auto id = LoadOrCreate(dir);
        auto sealing = LoadOrCreateE2EKey(dir);
        // One write of a fixed size, so the two lines never mix.
        std::string line = id ? id->PubHex : "error: " + id.error().message();
        line += sealing ? e2e::PublicKeyHex(*sealing) : "error: " + sealing.error().message();
        line.resize(256, ' ');
        (void)!::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(out[0]);
    for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
    ASSERT_EQ(512u, got.size());
    const std::string a = got.substr(0, 256), b = got.substr(256);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string::npos, a.find("error"));
    auto id = LoadOrCreate(dir);
    ASSERT_TRUE(id);
    EXPECT_EQ(0u, a.find(id->PubHex));
  }
}

TEST(Hostname, NeverEmpty) { EXPECT_FALSE(Hostname().empty()); }

}  // namespace
}  // namespace vesk::agent
