# The library is built for x86-64 processors with AES-NI, PCLMUL, SSE4.1, AVX2 and BMI2.
# Configure refuses a compiler that cannot emit them or a build machine that lacks them, since
# every test and benchmark runs here. RDSEED and AVX-512 are optional: the code asks cpuid at run
# time and compiles those paths with function-level target attributes.
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

set(VESK_ISA_FLAGS -maes -msse4.1 -mpclmul -mavx2 -mbmi2)

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  message(FATAL_ERROR "vesk needs an x86-64 processor (found ${CMAKE_SYSTEM_PROCESSOR}).")
endif()

set(CMAKE_REQUIRED_FLAGS "-maes -msse4.1 -mpclmul -mavx2 -mbmi2")
check_cxx_source_compiles("
#include <immintrin.h>
__attribute__((target(\"rdseed\"))) static int seed(unsigned long long* r) { return _rdseed64_step(r); }
int main() {
  __m128i a = _mm_setzero_si128();
  a = _mm_aesenc_si128(a, a);
  __m256i b = _mm256_add_epi64(_mm256_setzero_si256(), _mm256_setzero_si256());
  unsigned long long r; int ok = seed(&r);
  return _mm_cvtsi128_si32(a) + _mm256_extract_epi32(b, 0) + ok + (int)_pdep_u64(1, 1);
}" VESK_COMPILER_HAS_ISA)
if(NOT VESK_COMPILER_HAS_ISA)
  message(FATAL_ERROR "The compiler cannot build AES-NI, PCLMUL, SSE4.1, AVX2 and BMI2 code (flags: ${CMAKE_REQUIRED_FLAGS}).")
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # The program's exit status is a bit mask of what is missing, so the message can name it.
  try_run(VESK_CPU_RUN VESK_CPU_COMPILE ${PROJECT_BINARY_DIR}/cpu_check
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_check.cpp)
  if(NOT VESK_CPU_COMPILE)
    message(FATAL_ERROR "Could not build the processor check (cmake/cpu_check.cpp).")
  endif()
  set(_missing "")
  set(_bit 1)
  foreach(isa AES-NI PCLMUL SSE4.1 AVX2 BMI2)
    math(EXPR _has "${VESK_CPU_RUN} & ${_bit}")
    if(NOT _has EQUAL 0)
      list(APPEND _missing ${isa})
    endif()
    math(EXPR _bit "${_bit} * 2")
  endforeach()
  if(_missing)
    list(JOIN _missing ", " _missing_text)
    message(FATAL_ERROR
      "This processor lacks an instruction set vesk needs: ${_missing_text} "
      "(AES-NI, PCLMUL, SSE4.1, AVX2 and BMI2 are required; see the 'flags' line of /proc/cpuinfo).")
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)
