// State files against bad files in their place, a full disk, a crash at every
// step of a write, and two processes publishing at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fixture/temp_dir.h"
#include "platform/detail/fs.h"
#include "platform/fs.h"

namespace vesk::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t lmodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Lifts the seams whatever a test does.
struct Seams {
  ~Seams() {
    detail::SetWriteSpaceForTests(std::nullopt);
    detail::SetWriteStepHookForTests({});
  }
};

TEST(ReadStateFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir tmp;
  put(tmp / "file", "content");
  put(tmp / "big", std::string(17, 'x'));
  put(tmp / "limit", std::string(16, 'x'));
  fs::create_directory(tmp / "dir");
  ASSERT_EQ(0, ::mkfifo((tmp / "fifo").c_str(), 0600));
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");

  const struct {
    const char* name;
    Symlinks symlinks;
    const util::Error* want;  // nullptr: reads "content" or the 16 bytes
  } kCases[] = {
      {"file", Symlinks::kRefuse, nullptr},
      {"limit", Symlinks::kRefuse, nullptr},
      {"big", Symlinks::kRefuse, &ErrTooLarge},
      {"dir", Symlinks::kFollow, &ErrNotRegular},
      {"fifo", Symlinks::kFollow, &ErrNotRegular},  // and does not block
      {"zero", Symlinks::kFollow, &ErrNotRegular},
      {"zero", Symlinks::kRefuse, &ErrNotRegular},
      {"link", Symlinks::kFollow, nullptr},
      {"link", Symlinks::kRefuse, &ErrNotRegular},
      {"dangling", Symlinks::kFollow, &ErrNotExist},
      {"dangling", Symlinks::kRefuse, &ErrNotRegular},
      {"missing", Symlinks::kRefuse, &ErrNotExist},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.symlinks == Symlinks::kFollow ? " follow" : " refuse"));
    auto r = ReadStateFile(tmp / c.name, c.symlinks, 16);
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(contentOf(tmp / c.name), *r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(util::Is(r.error(), *c.want)) << r.error().message();
  }
  EXPECT_EQ("open " + (tmp / "link") + ": not a regular file (symbolic link)",
            ReadStateFile(tmp / "link", Symlinks::kRefuse).error().message());
  EXPECT_EQ("open " + (tmp / "fifo") + ": not a regular file (named pipe)",
            ReadStateFile(tmp / "fifo", Symlinks::kFollow).error().message());
  EXPECT_EQ("read " + (tmp / "big") + ": file too large (over 16 bytes)",
            ReadStateFile(tmp / "big", Symlinks::kFollow, 16).error().message());
}

TEST(WriteFileAtomic, ReplacesWholeWithItsModeAndNeverThroughALink) {
  TempDir tmp;
  const std::string file = tmp / "config.json";
  put(file, "old content", 0644);
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600));
  EXPECT_EQ("new", contentOf(file));
  EXPECT_EQ(0600u, lmodeOf(file));
  ASSERT_TRUE(WriteFileAtomic(file, "exec", 0755));
  EXPECT_EQ(0755u, lmodeOf(file));
  EXPECT_EQ(std::set<std::string>{"config.json"}, entries(tmp.path()));

  // A link in place is replaced by the file; its target is left alone.
  put(tmp / "target", "target", 0644);
  fs::create_symlink(tmp / "target", tmp / "linked");
  ASSERT_TRUE(WriteFileAtomic(tmp / "linked", "own", 0600));
  EXPECT_FALSE(fs::is_symlink(tmp / "linked"));
  EXPECT_EQ("own", contentOf(tmp / "linked"));
  EXPECT_EQ("target", contentOf(tmp / "target"));
  EXPECT_EQ(0644u, lmodeOf(tmp / "target"));

  EXPECT_TRUE(util::Is(WriteFileAtomic(tmp / "missing-dir/f", "x", 0600).error(), ErrNotExist));
}

TEST(StateFileWriters, AFullDiskLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  Seams seams;
  const std::string good = "{\n  \"server\": \"https://cp\",\n  \"name\": \"acme-web\"\n}";
  put(tmp / "config.json", good);
  for (std::size_t space : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(space);
    detail::SetWriteSpaceForTests(space);
    auto st = WriteFileAtomic(tmp / "config.json", good + good, 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ("write " + (tmp / "config.json") + ": no space left on device", st.error().message());
    detail::SetWriteSpaceForTests(space);
    EXPECT_FALSE(
        WriteFileAtomicVia(tmp / "config.json", tmp / "config.json.tmp", good + good, 0600));
    detail::SetWriteSpaceForTests(space);
    EXPECT_FALSE(PublishNewFile(tmp / "agent.key", std::string(128, 'a'), 0600));
    EXPECT_EQ(good, contentOf(tmp / "config.json"));
    EXPECT_EQ(std::set<std::string>{"config.json"}, entries(tmp.path()));
  }
}

// A crash (here: _exit from the step hook) at any step leaves the old file
// or the new one, whole.
TEST(StateFileWritersDeathTest, ACrashAtAnyStepLeavesOldOrNewWhole) {
  const std::string old_content(4000, 'o'), new_content(9000, 'n');
  for (const char* step : {"created", "written", "synced", "published"}) {
    for (int writer = 0; writer < 3; ++writer) {
      SCOPED_TRACE(std::string(step) + " writer " + std::to_string(writer));
      TempDir tmp;
      const std::string file = tmp / "agent.key";
      if (writer != 2) put(file, old_content);
      EXPECT_EXIT(
          {
            detail::SetWriteStepHookForTests([&](std::string_view s) {
              if (s == step) ::_exit(7);
            });
            if (writer == 0) (void)WriteFileAtomic(file, new_content, 0600);
            if (writer == 1) (void)WriteFileAtomicVia(file, file + ".tmp", new_content, 0600);
            if (writer == 2) (void)PublishNewFile(file, new_content, 0600);
            ::_exit(0);
          },
          ::testing::ExitedWithCode(7), "");
      const bool done = std::string_view(step) == "published";
      if (writer == 2 && !done) {
        EXPECT_FALSE(fs::exists(file));
      } else {
        const std::string got = contentOf(file);
        EXPECT_TRUE(got == (done ? new_content : old_content)) << got.size() << " bytes";
      }
    }
  }
}

TEST(WriteFileAtomicVia, PassesThroughTheNamedTemporary) {
  TempDir tmp;
  Seams seams;
  const std::string file = tmp / "e2e_pins.json";
  // A leftover temporary of an interrupted save, readable by others.
  put(file + ".tmp", "leftover", 0644);
  bool seen = false;
  detail::SetWriteStepHookForTests([&](std::string_view s) {
    if (s == "published") seen = !fs::exists(file + ".tmp");
  });
  ASSERT_TRUE(WriteFileAtomicVia(file, file + ".tmp", "pins\n", 0600));
  EXPECT_TRUE(seen);
  EXPECT_EQ("pins\n", contentOf(file));
  EXPECT_EQ(0600u, lmodeOf(file));
  EXPECT_EQ(std::set<std::string>{"e2e_pins.json"}, entries(tmp.path()));

  // The last rename fails (a directory in the way): the temporary goes.
  fs::create_directories(tmp / "blocked/x");
  auto st = WriteFileAtomicVia(tmp / "blocked", tmp / "blocked.tmp", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp / "blocked.tmp"));
  EXPECT_EQ((std::set<std::string>{"blocked", "e2e_pins.json"}), entries(tmp.path()));
}

TEST(PublishNewFile, NeverReplacesAnythingNotEvenADanglingLink) {
  TempDir tmp;
  ASSERT_TRUE(PublishNewFile(tmp / "agent.key", "first", 0600));
  EXPECT_EQ(0600u, lmodeOf(tmp / "agent.key"));
  auto again = PublishNewFile(tmp / "agent.key", "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(util::Is(again.error(), ErrExist));
  EXPECT_EQ("first", contentOf(tmp / "agent.key"));

  fs::create_directory(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere/agent.key", tmp / "e2e.key");
  EXPECT_TRUE(util::Is(PublishNewFile(tmp / "e2e.key", "k", 0600).error(), ErrExist));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/agent.key"));
  EXPECT_EQ((std::set<std::string>{"agent.key", "e2e.key", "elsewhere"}), entries(tmp.path()));
}

// Two processes hold at the moment before publishing until both are there;
// exactly one wins and the file holds the winner's bytes, whole.
TEST(PublishNewFile, TwoProcessesAtOnceGiveOneWinner) {
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    TempDir tmp;
    const std::string file = tmp / "agent.key";
    int arrived[2], go[2];
    ASSERT_EQ(0, ::pipe(arrived));
    ASSERT_EQ(0, ::pipe(go));
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = ::fork();
      ASSERT_GE(kids[i], 0);
      if (kids[i] == 0) {
        ::close(go[1]);
        ::close(arrived[0]);
        detail::SetWriteStepHookForTests([&](std::string_view s) {
          if (s != "synced") return;
          char c = 'a';
          (void)!::write(arrived[1], &c, 1);
          (void)!::read(go[0], &c, 1);  // returns when the parent closes go
        });
        auto st = PublishNewFile(file, std::string(5000, static_cast<char>('0' + i)), 0600);
        ::_exit(st ? 0 : util::Is(st.error(), ErrExist) ? 1 : 2);
      }
    }
    ::close(arrived[1]);
    ::close(go[0]);
    char c;
    ASSERT_EQ(1, ::read(arrived[0], &c, 1));
    ASSERT_EQ(1, ::read(arrived[0], &c, 1));
    ::close(go[1]);
    ::close(arrived[0]);
    int codes[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(kids[i], ::waitpid(kids[i], &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      codes[i] = WEXITSTATUS(status);
    }
    ASSERT_EQ(1, codes[0] + codes[1]) << codes[0] << " " << codes[1];
    const int winner = codes[0] == 0 ? 0 : 1;
    EXPECT_EQ(std::string(5000, static_cast<char>('0' + winner)), contentOf(file));
    EXPECT_EQ(std::set<std::string>{"agent.key"}, entries(tmp.path()));
  }
}

TEST(RegularFileMode, NeverFollowsALinkAndNeverChangesItsTarget) {
  TempDir tmp;
  put(tmp / "target", "x", 0644);
  fs::create_symlink(tmp / "target", tmp / "link");
  EXPECT_TRUE(util::Is(RegularFileMode(tmp / "link").error(), ErrNotRegular));
  auto st = ChmodRegularFile(tmp / "link", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), ErrNotRegular));
  EXPECT_EQ(0644u, lmodeOf(tmp / "target"));
  EXPECT_TRUE(util::Is(RegularFileMode(tmp / "none").error(), ErrNotExist));

  ASSERT_EQ(0644u, *RegularFileMode(tmp / "target"));
  ASSERT_TRUE(ChmodRegularFile(tmp / "target", 0600));
  EXPECT_EQ(0600u, *RegularFileMode(tmp / "target"));
}

}  // namespace
}  // namespace vesk::platform
