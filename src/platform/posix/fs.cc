#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/detail/fs.h"
#include "platform/posix/fd.h"
#include "platform/posix/write_all.h"
#include "util/format.h"

namespace vesk::platform {

const util::Error ErrNotExist = util::Error::Sentinel("no such file or directory");
const util::Error ErrNotRegular = util::Error::Sentinel("not a regular file");
const util::Error ErrTooLarge = util::Error::Sentinel("file too large");
const util::Error ErrExist = util::Error::Sentinel("file exists");

namespace {

// "op path: reason", with ErrNotExist reachable for ENOENT and ErrExist for
// EEXIST.
util::Error pathError(const char* op, const std::string& path, int err) {
  if (err == ENOENT) return util::Errorf("%s %s: %w", op, path, ErrNotExist);
  if (err == EEXIST) return util::Errorf("%s %s: %w", op, path, ErrExist);
  return util::Errorf("%s %s: %s", op, path, posix::ReasonText(err));
}

// The test seams of detail/fs.h.
struct WriteSeams {
  std::mutex mu;
  std::optional<std::size_t> space;                 // guarded by mu
  std::function<void(std::string_view)> step_hook;  // guarded by mu
};

WriteSeams& seams() {
  static WriteSeams s;
  return s;
}

void stepReached(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(seams().mu);
    hook = seams().step_hook;
  }
  if (hook) hook(step);
}

// The number of bytes a write may take before the seam's disk is "full".
std::size_t writeAllowance(std::size_t wanted) {
  std::lock_guard lock(seams().mu);
  if (!seams().space) return wanted;
  std::size_t n = std::min(wanted, *seams().space);
  *seams().space -= n;
  return n;
}

// Writes all of data to a file, within the seam's space; 0 or the errno of
// the failure.
int writeAll(int fd, std::string_view data) { return posix::WriteAll(fd, data, writeAllowance); }

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a directory's entries (a rename or link in it) to disk. File
// systems that cannot sync a directory say EINVAL; nothing more can be done.
int syncDir(const std::string& dir) {
  posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// A complete, flushed file under a fresh temporary name beside `path`,
// removed on destruction unless it was published or renamed away.
class TempFile {
 public:
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  util::Status Write(const std::string& path, std::string_view data, std::uint32_t mode) {
    std::string name = path + ".tmp-XXXXXX";
    // Created 0600 and exclusively, so nobody else can open it meanwhile.
    posix::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return pathError("create", path, errno);
    name_ = name;
    stepReached("created");
    if (int err = writeAll(fd.get(), data)) return pathError("write", path, err);
    stepReached("written");
    if ((mode & 07777) != 0600 && ::fchmod(fd.get(), mode) != 0) {
      return pathError("chmod", path, errno);
    }
    if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
    if (::close(fd.release()) != 0) return pathError("close", path, errno);
    stepReached("synced");
    return util::Ok();
  }
  const std::string& name() const { return name_; }
  // The file now lives under another name (or was removed).
  void Forget() { name_.clear(); }

 private:
  std::string name_;
};

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

util::Error notRegular(const char* op, const std::string& path, mode_t mode) {
  return util::Error::Wrapping(
      util::Sprintf("%s %s: not a regular file (%s)", op, path, kindOf(mode)), ErrNotRegular);
}

}  // namespace

namespace detail {

void SetWriteSpaceForTests(std::optional<std::size_t> bytes) {
  std::lock_guard lock(seams().mu);
  seams().space = bytes;
}

void SetWriteStepHookForTests(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(seams().mu);
  seams().step_hook = std::move(hook);
}

}  // namespace detail

util::Result<std::string> ReadStateFile(const std::string& path, Symlinks symlinks,
                                        std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (symlinks == Symlinks::kRefuse) flags |= O_NOFOLLOW;
  posix::UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && symlinks == Symlinks::kRefuse && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return notRegular("open", path, st.st_mode);
    }
    return pathError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("open", path, st.st_mode);
  auto tooLarge = [&] {
    return util::Error::Wrapping(
        util::Sprintf("read %s: file too large (over %d bytes)", path, max_size), ErrTooLarge);
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_size) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

util::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t mode) {
  TempFile tmp;
  if (auto st = tmp.Write(path, data, mode); !st) return st;
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) return pathError("rename", path, errno);
  tmp.Forget();
  stepReached("published");
  if (int err = syncDir(dirOf(path))) return pathError("sync", dirOf(path), err);
  return util::Ok();
}

util::Status WriteFileAtomicVia(const std::string& path, const std::string& tmp_name,
                                std::string_view data, std::uint32_t mode) {
  TempFile tmp;
  if (auto st = tmp.Write(path, data, mode); !st) return st;
  // Renamed, not written, into tmp_name: a file already there is replaced
  // whatever its mode, and two writers never mix their bytes in it.
  if (::rename(tmp.name().c_str(), tmp_name.c_str()) != 0) {
    return pathError("rename", tmp_name, errno);
  }
  tmp.Forget();
  if (::rename(tmp_name.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_name.c_str());
    return pathError("rename", path, err);
  }
  stepReached("published");
  if (int err = syncDir(dirOf(path))) return pathError("sync", dirOf(path), err);
  return util::Ok();
}

util::Status PublishNewFile(const std::string& path, std::string_view data, std::uint32_t mode) {
  TempFile tmp;
  if (auto st = tmp.Write(path, data, mode); !st) return st;
  // link(2) never replaces, and path appears complete or not at all. Where
  // the file system has no hard links, a rename that refuses to replace.
  if (::link(tmp.name().c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
      return pathError("create", path, err);
    }
    if (::renameat2(AT_FDCWD, tmp.name().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      return pathError("create", path, errno);
    }
    tmp.Forget();
  }
  stepReached("published");
  if (int err = syncDir(dirOf(path))) return pathError("sync", dirOf(path), err);
  return util::Ok();
}

util::Result<std::uint32_t> RegularFileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("stat", path, st.st_mode);
  return static_cast<std::uint32_t>(st.st_mode & 0777);
}

util::Status ChmodRegularFile(const std::string& path, std::uint32_t mode) {
  // Opened without following a link and changed through the descriptor, so
  // a link swapped in meanwhile cannot redirect the change.
  posix::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return pathError("chmod", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("chmod", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("chmod", path, st.st_mode);
  const std::string via = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(via.c_str(), mode) == 0) return util::Ok();
  if (errno != ENOENT) return pathError("chmod", path, errno);
  // No /proc: the type was checked just above.
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return util::Ok();
}

util::Result<std::string> ReadFile(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

util::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode) {
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (int err = writeAll(fd.get(), data); err != 0) return pathError("write", path, err);
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return util::Ok();
}

util::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return util::Ok();
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    partial = dir.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;  // leading "/"
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return pathError("mkdir", partial, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return pathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", dir, ENOTDIR);
  return util::Ok();
}

util::Result<std::uint32_t> FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return static_cast<std::uint32_t>(st.st_mode & 0777);
}

util::Status Chmod(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return util::Ok();
}

util::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from + " " + to, errno);
  return util::Ok();
}

util::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return util::Ok();
    }
    return pathError("remove", path, errno);
  }
  return util::Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace posix {

int WriteAll(int fd, std::string_view data, std::size_t (*allowance)(std::size_t)) {
  while (!data.empty()) {
    const std::size_t allowed = allowance != nullptr ? allowance(data.size()) : data.size();
    if (allowed == 0) return ENOSPC;
    ssize_t n = ::write(fd, data.data(), allowed);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace posix

}  // namespace vesk::platform
