#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace vesk::platform {

const util::Error ErrNotExist = util::Error::Sentinel("no such file or directory");

namespace {

// "op path: reason", with ErrNotExist reachable for ENOENT.
util::Error pathError(const char* op, const std::string& path, int err) {
  if (err == ENOENT) return util::Errorf("%s %s: %w", op, path, ErrNotExist);
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return util::Errorf("%s %s: %s", op, path, reason);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

util::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return util::Ok();
}

util::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             std::uint32_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkstemp(tmp.data()));
  if (fd.get() < 0) return pathError("create", path, errno);
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return pathError(op, path, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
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
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::Errorf("rename %s %s: %s", from, to, std::strerror(errno));
  }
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

}  // namespace vesk::platform
