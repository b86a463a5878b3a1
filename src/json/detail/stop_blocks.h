#pragma once
// The scan of string content in blocks of 64 bytes with the processor's
// vector instructions (AVX2 on x86-64), for long strings such as the base64
// of a stream frame.

#include <cstddef>

namespace vesk::json::detail {

// Scans p[i, n) a block at a time while 64 bytes remain. Returns the index
// of the first quote, backslash or control character in the blocks, or
// the start of the bytes left unscanned; i itself where the processor or
// the compiler has no such instructions.
std::size_t NextStopBlocks(const char* p, std::size_t i, std::size_t n);

}  // namespace vesk::json::detail
