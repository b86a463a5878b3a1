#include "util/cpu.h"

namespace vesk::util {

bool HaveAvx2() {
#if VESK_X86_VECTORS
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

}  // namespace vesk::util
