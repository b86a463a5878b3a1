#pragma once
// Files and directories. Errors carry the operating system's text, e.g.
// "open /x/agent.key: permission denied".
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
// Writes a temporary file beside path with `mode`, then renames it over
// path: readers see the old content or the new, never a part, and the new
// content is never readable with looser permissions than `mode`.
util::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t mode);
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

}  // namespace vesk::platform
