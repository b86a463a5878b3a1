#pragma once
// Vector code chosen at run time: built for x86-64 with GCC or Clang (which
// set VESK_X86_VECTORS), it runs only where the processor has the feature.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VESK_X86_VECTORS 1
#endif

namespace vesk::util {

// Whether code compiled with target("avx2") may run here; asked once.
bool HaveAvx2();

}  // namespace vesk::util
