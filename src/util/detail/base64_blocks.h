#pragma once
// Base64 in whole blocks with the processor's vector instructions (AVX2 on
// x86-64), for the long texts of stream output. Each function returns how
// much input it took, a whole number of blocks; 0 where the processor or the
// compiler has no such instructions, and the caller's scalar code does all.

#include <cstddef>

namespace vesk::util::detail {

// 24 bytes to 32 characters per block, while 32 bytes remain: a block's
// loads read 4 bytes beyond it.
std::size_t Base64EncodeBlocks(const unsigned char* in, std::size_t n, char* out);

// 32 characters to 24 bytes per block. Stops at a block holding a character
// outside the alphabet ('=' included) and sets *bad.
std::size_t Base64DecodeBlocks(const char* in, std::size_t n, char* out, bool* bad);

}  // namespace vesk::util::detail
