// Start-up, settings and end of run of the floating-point interface.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "flp/flp_api.h"
#include "flp/formats.h"
#include "flp/work_split.h"
#include "utils/ArgMapping.h"

int __party = 0;
int __nt = FLP_MAX_THREADS;
int __m_bits = 23;
int __e_bits = 8;
int __port = 32000;
std::string __address = "127.0.0.1";
int __sz1 = 0, __sz2 = 0, __sz3 = 0, __sz4 = 0;

vesk::IOPack* __iopack = nullptr;
vesk::OTPack* __otpack = nullptr;
BoolOp* __bool_op = nullptr;
FixOp* __fix_op = nullptr;
FPOp* __fp_op = nullptr;
FPMath* __fp_math = nullptr;

BoolArray __bool_pub;
FixArray __fix_pub;
FPArray __fp_pub;

int64_t __start = 0;
float __comm_start = 0;
int64_t __initial_rounds = 0;

namespace {

int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Before __init there are no channels, and nothing has been sent.
int64_t thread0_rounds() {
  if (iopackArr[0] == nullptr) return 0;
  return static_cast<int64_t>(iopackArr[0]->io->num_rounds + iopackArr[0]->io_GC->num_rounds);
}

// Summed per thread in 64 bits, accumulated in float.
float bytes_sent_all_threads() {
  float sum = 0;
  for (int i = 0; i < __nt && i < FLP_MAX_THREADS && iopackArr[i] != nullptr; ++i)
    sum += static_cast<float>(iopackArr[i]->io->bytes_sent + iopackArr[i]->io_rev->bytes_sent +
                              iopackArr[i]->io_GC->bytes_sent);
  return sum;
}

// The first setting outside the range the floating-point layer supports, or an empty string.
// The tables hold 16 threads, the channels of thread i reach port + i + 100, the widths are the
// general range of flp/formats.h, and the products take chunk exponents of 0..30.
std::string bad_setting() {
  auto outside = [](const char* key, int v, const std::string& range) {
    return std::string("error: ") + key + "=" + std::to_string(v) + " is outside " + range;
  };
  if (__party != ALICE && __party != BOB) return outside("r", __party, "1 (ALICE) and 2 (BOB)");
  if (__nt < 1 || __nt > FLP_MAX_THREADS) return outside("nt", __nt, "1..16");
  if (__port < 1 || static_cast<long>(__port) + __nt + 99 > 65535)
    return outside("port", __port, "1..65535 for every channel (port + nt + 99 at most 65535)");
  using namespace flp_formats;
  if (__m_bits < kMinMBits)
    return outside("mbits", __m_bits, "2..27: the products and quotients round with bits a 1-bit mantissa lacks");
  if (__m_bits > kMaxMBits)
    return outside("mbits", __m_bits, "2..27: beyond 27 the quotients' Newton products outgrow 64 bits");
  if (__e_bits < kMinEBits || __m_bits > max_m_bits(__e_bits))
    return outside("ebits", __e_bits,
                   "4 and above (3 for mbits up to 14, 2 for mbits up to 6): the additions compare alignment shifts "
                   "with mbits + 1 in the exponent word of ebits + 2 bits");
  if (__m_bits + __e_bits > kMaxWidthSum)
    return "error: mbits + ebits = " + std::to_string(__m_bits + __e_bits) +
           " exceeds 58: a selection moves a number as one word of mbits + ebits + 5 bits, at most 63";
  const Domain* products = backend_formats();
  if (products != nullptr && !products->accepts(__m_bits, __e_bits))
    return outside("ebits", __e_bits, std::string("the back end's formats: ") + products->needs);
  if (__chunk_exp < 0 || __chunk_exp > 30) return outside("chunk", __chunk_exp, "0..30");
  return "";
}

}  // namespace

std::vector<int> get_chunks(int total, int n) {
  if (n <= 0) return {};
  std::vector<int> chunks(static_cast<size_t>(n), total / n);
  for (int i = 0; i < total % n; ++i) ++chunks[i];
  return chunks;
}

void __init(int argc, char** argv) {
  const vesk::RefusingMemory memory("__init");
  std::cout.precision(15);

  ArgMapping amap;
  amap.arg("r", __party, "Role of party: ALICE/SERVER = 1; BOB/CLIENT = 2");
  amap.arg("nt", __nt, "Number of threads");
  amap.arg("mbits", __m_bits, "mantissa bits");
  amap.arg("ebits", __e_bits, "exponent bits");
  amap.arg("chunk", __chunk_exp, "Chunk Size (in powers of 2) for computation breakdown");
  amap.arg("port", __port, "port");
  amap.arg("add", __address, "address");
  amap.arg("sz1", __sz1, "size 1");
  amap.arg("sz2", __sz2, "size 2");
  amap.arg("sz3", __sz3, "size 3");
  amap.arg("sz4", __sz4, "size 4");
  amap.parse(argc, argv);
  const std::string bad = bad_setting();
  if (!bad.empty()) {
    std::cerr << bad << "\n";
    amap.usage(argc > 0 && argv[0] != nullptr ? argv[0] : "program");
  }

  // First pass: every thread's channels, then its OT pack. Each connection waits for the peer's
  // matching one, so both processes go through the ports in the same order; one watch over all
  // packs ends the start-up when the peer leaves between them.
  vesk::StartupWatch watch;
  for (int i = 0; i < __nt; ++i) {
    iopackArr[i] = new vesk::IOPack(__party, __port + i, __address, &watch);
    otpackArr[i] = new vesk::OTPack(iopackArr[i], flp_detail::role_of_thread(i), true, vesk::OTPackSetup::Lazy);
    std::fflush(stdout);
  }
  // Second pass: the protocol objects, all on the thread's own channels and OT pack. No traffic.
  for (int i = 0; i < __nt; ++i) {
    const int role = flp_detail::role_of_thread(i);
    boolopArr[i] = new BoolOp(role, iopackArr[i], otpackArr[i]);
    fixopArr[i] = new FixOp(role, iopackArr[i], otpackArr[i]);
    fpopArr[i] = new FPOp(role, iopackArr[i], otpackArr[i]);
    fpmathArr[i] = new FPMath(role, iopackArr[i], otpackArr[i]);
  }
  __iopack = iopackArr[0];
  __otpack = otpackArr[0];
  __bool_op = boolopArr[0];
  __fix_op = fixopArr[0];
  __fp_op = fpopArr[0];
  __fp_math = fpmathArr[0];

  __start = clock_ns();
  __initial_rounds = thread0_rounds();
  __comm_start = bytes_sent_all_threads();
}

void __end() {
  const int64_t us = (clock_ns() - __start) / 1000;
  const float ms = static_cast<float>(us / 1000.0);
  const float mib = (bytes_sent_all_threads() - __comm_start) * static_cast<float>(1.0 / (1 << 20));
  std::printf("Time = %f\n", ms);
  std::printf("Comm = %f\n", mib);
  std::printf("Rounds = %ld\n", static_cast<long>(thread0_rounds() - __initial_rounds));
  std::fflush(stdout);
}

float __get_comm() {
  if (__nt < 1) return 0;
  return bytes_sent_all_threads();
}
