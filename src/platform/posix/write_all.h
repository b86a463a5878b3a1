#pragma once
#include <cstddef>
#include <string_view>

namespace vesk::platform::posix {

// Writes all of data to fd, retrying short writes and EINTR; 0, or the errno
// of the write that failed. allowance, when given, caps each write (a test
// seam's disk space); a cap of 0 fails with ENOSPC.
int WriteAll(int fd, std::string_view data, std::size_t (*allowance)(std::size_t) = nullptr);

}  // namespace vesk::platform::posix
