// Exit status: one bit per missing instruction set, in the order AES-NI, PCLMUL, SSE4.1, AVX2, BMI2.
#include <cpuid.h>

int main() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 31;
  const bool aes = c & (1u << 25), pclmul = c & (1u << 1), sse41 = c & (1u << 19);
  const bool osxsave = c & (1u << 27);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 31;
  const bool avx2 = (b & (1u << 5)) && osxsave, bmi2 = b & (1u << 8);
  return (aes ? 0 : 1) | (pclmul ? 0 : 2) | (sse41 ? 0 : 4) | (avx2 ? 0 : 8) | (bmi2 ? 0 : 16);
}
