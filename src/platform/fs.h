#pragma once
// Files and directories. Errors carry the operating system's text, e.g.
// "open /x/agent.key: permission denied".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::platform {

// Returned (wrapped) when a path does not exist; test with util::Is.
extern const util::Error ErrNotExist;

std::string JoinPath(std::string_view dir, std::string_view name);
util::Result<std::string> ReadFile(const std::string& path);
// Creates or truncates; a new file gets `mode`, an existing one keeps its own.
util::Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode);
// Creates dir and missing parents with mode 0700.
util::Status MakeDirs(const std::string& dir);
// Permission bits (mode & 0777); ErrNotExist when missing.
util::Result<std::uint32_t> FileMode(const std::string& path);
util::Status Chmod(const std::string& path, std::uint32_t mode);
util::Status Rename(const std::string& from, const std::string& to);
util::Status Remove(const std::string& path);
bool Exists(const std::string& path);
// "-rw-r--r--" for 0644.
std::string SymbolicMode(std::uint32_t mode);

// State files: small files (keys, configurations, pins) that must survive a
// bad file in their place, a full disk, a crash and two processes at once.

// Returned (wrapped) for a directory, FIFO, device or refused symbolic link.
extern const util::Error ErrNotRegular;
// Returned (wrapped) when a state file is larger than the bound.
extern const util::Error ErrTooLarge;
// Returned (wrapped) by PublishNewFile when anything is already at the path.
extern const util::Error ErrExist;

// Far above any real state file; a bound so that a link to /dev/zero or a
// huge file cannot eat the memory.
inline constexpr std::size_t kStateFileMaxSize = 1 << 20;

enum class Symlinks { kFollow, kRefuse };

// Reads a regular file of at most max_size bytes. Never blocks (a FIFO is
// refused, not opened for reading) and never reads a device. With
// Symlinks::kRefuse a symbolic link at path, dangling or not, is refused.
// Fails with ErrNotExist, ErrNotRegular, ErrTooLarge (each wrapped with the
// path) or the operating system's error.
util::Result<std::string> ReadStateFile(const std::string& path, Symlinks symlinks,
                                        std::size_t max_size = kStateFileMaxSize);

// Replaces path with data: a temporary file beside it is created 0600,
// written, given `mode`, flushed to disk and renamed over path, then the
// directory is flushed. Readers see the old content or the new, never a part;
// on failure (a full disk) path is untouched and the temporary is removed. A
// symbolic link at path is replaced, never written through.
util::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t mode);
// As WriteFileAtomic, but the complete file passes through the name `tmp`
// (replacing any file there) just before it is renamed over path. If that
// last rename fails, tmp is removed and the rename error returned.
util::Status WriteFileAtomicVia(const std::string& path, const std::string& tmp,
                                std::string_view data, std::uint32_t mode);
// Creates path with data only if nothing is there: written completely and
// flushed under a temporary name, then published with a link that never
// replaces. Fails with ErrExist when anything (a file, a dangling symbolic
// link) is at path; the caller then loads what the other writer published.
util::Status PublishNewFile(const std::string& path, std::string_view data, std::uint32_t mode);

// Permission bits of the file at path itself, never following a symbolic
// link: ErrNotRegular for a link or any other non-regular file.
util::Result<std::uint32_t> RegularFileMode(const std::string& path);
// Sets the permission bits of the regular file at path itself; a symbolic
// link is refused with ErrNotRegular, and its target is never changed.
util::Status ChmodRegularFile(const std::string& path, std::uint32_t mode);

}  // namespace vesk::platform
