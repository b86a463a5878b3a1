#include "console/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture/capture.h"
#include "fixture/temp_dir.h"

namespace vesk::console {
namespace {

using testing::CaptureFd;
using testing::ScopedEnv;
using testing::TempDir;

class ConsoleConfig : public ::testing::Test {
 protected:
  void write(const std::string& content, mode_t mode) {
    std::ofstream(path_, std::ios::binary) << content;
    ::chmod(path_.c_str(), mode);
  }
  std::uint32_t mode() {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 0777;
  }
  TempDir tmp_;
  ScopedEnv env_{"VESK_STATE_DIR", tmp_.path()};
  std::string path_ = tmp_ / "console.json";
};

TEST_F(ConsoleConfig, MissingFileIsNotConfiguredKind) {
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(util::IsKind(cfg.error(), &kNotConfigured));
  EXPECT_EQ("not configured yet \xE2\x80\x94 run plain `vesk` for one-time setup (or create " +
                tmp_.path() + "/console.json)",
            cfg.error().message());
}

TEST_F(ConsoleConfig, LoadErrorsAreNotTheNotConfiguredKind) {
  const struct {
    const char* name;
    std::string content;
    std::string want;  // "" for the JSON reader's own text
  } kCases[] = {
      {"empty key", R"({"server": "https://cp", "api_key": ""})",
       "console.json needs \"server\" and \"api_key\""},
      {"missing server", R"({"api_key": "k"})", "console.json needs \"server\" and \"api_key\""},
      {"not json", "server=x", ""},
      {"wrong type", R"({"server": ["x"], "api_key": "k"})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.content, 0644);
    CaptureFd err(2);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg);
    EXPECT_FALSE(util::IsKind(cfg.error(), &kNotConfigured));
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, cfg.error().message());
    }
    EXPECT_EQ("", err.Take());  // refused files keep their mode, without a warning
    EXPECT_EQ(0644u, mode());
  }

  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(util::IsKind(cfg.error(), &kNotConfigured));
  EXPECT_EQ(0u, cfg.error().message().find("could not read " + path_ + ": "))
      << cfg.error().message();
}

TEST_F(ConsoleConfig, LoosePermissionsAreTightenedOnceWithAWarning) {
  for (mode_t loose : {0644, 0400}) {
    write(R"({"server": "https://cp", "api_key": "k", "extra": 1})", loose);
    CaptureFd err(2);
    auto cfg = LoadConfig();
    std::string warned = err.Take();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ("https://cp", cfg->Server);
    EXPECT_EQ("k", cfg->APIKey);
    EXPECT_EQ(0600u, mode());
    const char* symbolic = loose == 0644 ? "-rw-r--r--" : "-r--------";
    EXPECT_EQ("vesk: warning: " + path_ + " had permissions " + symbolic + "; tightening to 0600\n",
              warned);
    CaptureFd again(2);
    ASSERT_TRUE(LoadConfig());
    EXPECT_EQ("", again.Take());
  }
}

// Bad files in place of console.json are read errors, never a crash or a wait.
TEST_F(ConsoleConfig, BadFilesInPlaceAreReadErrors) {
  for (const char* kind : {"link to /dev/zero", "fifo"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(path_);
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(0, ::mkfifo(path_.c_str(), 0600));
    } else {
      std::filesystem::create_symlink("/dev/zero", path_);
    }
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg);
    EXPECT_FALSE(util::IsKind(cfg.error(), &kNotConfigured));
    EXPECT_EQ(0u, cfg.error().message().find("could not read " + path_ + ": "))
        << cfg.error().message();
  }
}

// A console.json that is a link is read, but tightening never changes the
// link's target (which may be any file of the user's).
TEST_F(ConsoleConfig, ALinkedFileIsReadButItsTargetKeepsItsMode) {
  const std::string target = tmp_ / "dotfiles-console.json";
  std::ofstream(target) << R"({"server": "https://cp", "api_key": "k"})";
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, path_);
  CaptureFd err(2);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ("k", cfg->APIKey);
  EXPECT_EQ("", err.Take());
  EXPECT_EQ(0644u, mode());
}

}  // namespace
}  // namespace vesk::console
