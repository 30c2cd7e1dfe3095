# The library is built for x86-64 processors with AES-NI, SSE4.1, PCLMUL, AVX2 and RDSEED.
# Configure refuses a compiler that cannot emit them or a build machine that lacks them, since
# every test and benchmark runs here.
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

set(VESK_ISA_FLAGS -maes -msse4.1 -mpclmul -mavx2 -mrdseed -mbmi2)

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  message(FATAL_ERROR "vesk needs an x86-64 processor (found ${CMAKE_SYSTEM_PROCESSOR}).")
endif()

set(CMAKE_REQUIRED_FLAGS "-maes -msse4.1 -mpclmul -mavx2 -mrdseed -mbmi2")
check_cxx_source_compiles("
#include <immintrin.h>
int main() {
  __m128i a = _mm_setzero_si128();
  a = _mm_aesenc_si128(a, a);
  __m256i b = _mm256_add_epi64(_mm256_setzero_si256(), _mm256_setzero_si256());
  unsigned long long r; int ok = _rdseed64_step(&r);
  return _mm_cvtsi128_si32(a) + _mm256_extract_epi32(b, 0) + ok;
}" VESK_COMPILER_HAS_ISA)
if(NOT VESK_COMPILER_HAS_ISA)
  message(FATAL_ERROR "The compiler cannot build AES-NI, AVX2 and RDSEED code (flags: ${CMAKE_REQUIRED_FLAGS}).")
endif()

if(NOT CMAKE_CROSSCOMPILING)
  check_cxx_source_runs("
#include <cpuid.h>
int main() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 1;
  const bool aes = c & (1u << 25), pclmul = c & (1u << 1), sse41 = c & (1u << 19);
  const bool osxsave = c & (1u << 27);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 1;
  const bool avx2 = b & (1u << 5), rdseed = b & (1u << 18), bmi2 = b & (1u << 8);
  return (aes && pclmul && sse41 && osxsave && avx2 && rdseed && bmi2) ? 0 : 1;
}" VESK_CPU_HAS_ISA)
  if(NOT VESK_CPU_HAS_ISA)
    message(FATAL_ERROR
      "This processor lacks an instruction set vesk needs: AES-NI, PCLMUL, SSE4.1, AVX2, BMI2 and RDSEED "
      "are all required (see the 'flags' line of /proc/cpuinfo).")
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)
