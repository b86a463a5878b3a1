#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture/temp_dir.h"

namespace vesk::platform {
namespace {

using testing::TempDir;

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, DirectoriesAndFilesGetTheirModes) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(MakeDirs(dir));  // existing is fine
  EXPECT_EQ(0700u, modeOf(tmp / "a"));
  EXPECT_EQ(0700u, modeOf(dir));

  const std::string file = JoinPath(dir, "f");
  ASSERT_TRUE(WriteFile(file, std::string("x\0y", 3), 0600));
  EXPECT_EQ(0600u, modeOf(file));
  EXPECT_EQ(std::string("x\0y", 3), *ReadFile(file));
  ASSERT_TRUE(Chmod(file, 0644));
  EXPECT_EQ(0644u, *FileMode(file));
  ASSERT_TRUE(WriteFile(file, "shorter", 0600));  // truncates, keeps its mode
  EXPECT_EQ("shorter", *ReadFile(file));
  EXPECT_EQ(0644u, modeOf(file));

  ASSERT_TRUE(Rename(file, file + ".new"));
  EXPECT_FALSE(Exists(file));
  ASSERT_TRUE(Remove(file + ".new"));
  EXPECT_FALSE(Exists(file + ".new"));
}

TEST(Files, AtomicWriteReplacesWithTheNewModeAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string file = tmp / "console.json";
  ASSERT_TRUE(WriteFile(file, "old content", 0644));
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600));
  EXPECT_EQ("new", *ReadFile(file));
  EXPECT_EQ(0600u, modeOf(file));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(1u, entries);
  EXPECT_FALSE(WriteFileAtomic(tmp / "missing-dir/f", "x", 0600));
}

TEST(Files, ErrorsNameThePathAndMissingIsRecognisable) {
  TempDir tmp;
  auto missing = ReadFile(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::Is(missing.error(), ErrNotExist));
  EXPECT_EQ("open " + (tmp / "nope") + ": no such file or directory", missing.error().message());
  EXPECT_TRUE(util::Is(FileMode(tmp / "nope").error(), ErrNotExist));

  auto dir_read = ReadFile(tmp.path());
  ASSERT_FALSE(dir_read);
  EXPECT_FALSE(util::Is(dir_read.error(), ErrNotExist));

  ASSERT_TRUE(WriteFile(tmp / "file", "x", 0600));
  EXPECT_FALSE(MakeDirs(tmp / "file/sub"));
}

TEST(Files, SymbolicMode) {
  EXPECT_EQ("-rw-r--r--", SymbolicMode(0644));
  EXPECT_EQ("-rw-------", SymbolicMode(0600));
  EXPECT_EQ("-r--------", SymbolicMode(0400));
  EXPECT_EQ("-rwxrwxrwx", SymbolicMode(0777));
  EXPECT_EQ("/x/y", JoinPath("/x/", "y"));
}

}  // namespace
}  // namespace vesk::platform
