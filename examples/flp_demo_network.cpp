// The floating-point demo network, trained for three steps and evaluated by ALICE (the weights)
// and BOB (the images and labels) on the secure interface; built once per back end. BOB reveals
// every weight, gradient and loss and compares them with the reference file of the cleartext twin.
//
// Usage: flp_demo_network_<backend> <reference file> r=<1|2> port=<p> [nt=<n>] [add=<ip>] ...
// (the key=value arguments go to __init unchanged).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flp/flp_api.h"
#include "flp_demo_network.h"

#ifndef VESK_DEMO_BACKEND
#error "VESK_DEMO_BACKEND must name the back end"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Reads whitespace-separated tokens, so line breaks carry no meaning. Every failure exits with
// status 2, so a returned map comes from a file that parsed up to its end line. If a name occurs
// twice, the later tensor replaces the earlier.
std::map<std::string, std::vector<float>> read_reference(const std::string& path) {
  std::ifstream in(path);
  auto fail = [&path](const std::string& why) {
    std::fprintf(stderr, "reference file %s: %s\n", path.c_str(), why.c_str());
    std::exit(2);
  };
  if (!in) fail("cannot be read");
  std::string word;
  int version = 0;
  if (!(in >> word >> version) || word != "vesk-flp-demo" || version != 1) fail("not a version 1 demo reference");
  std::map<std::string, std::vector<float>> out;
  while (in >> word && word == "tensor") {
    std::string name;
    long count = -1;
    // The count is signed so that a negative one is rejected here instead of becoming a huge size,
    // and the limit of 1048576 values is tested before the vector is allocated.
    if (!(in >> name >> count) || count < 0 || count > (1 << 20)) fail("bad tensor header");
    std::vector<float> v(static_cast<size_t>(count));
    for (auto& x : v) {
      std::string tok;
      if (!(in >> tok)) fail("tensor " + name + " is short");
      char* end = nullptr;
      // strtof accepts the hex floats of the file, such as 0x1.8p+1 for 3. Testing end rejects
      // tokens with trailing characters, which would otherwise be cut short silently.
      x = std::strtof(tok.c_str(), &end);
      if (end == tok.c_str() || *end != '\0') fail("tensor " + name + ": bad value " + tok);
    }
    out[name] = std::move(v);
  }
  // A file cut off after a complete tensor also fails here, because word then still differs from
  // "end".
  if (word != "end") fail("no end line");
  return out;
}

// Bytes sent on every channel of every thread, and the rounds as __end counts them.
uint64_t comm_now() {
  uint64_t b = 0;
  for (int i = 0; i < __nt; ++i) b += iopackArr[i]->get_comm();
  return b;
}
// Rounds come from thread 0's two channels alone, while bytes are summed over all __nt threads.
uint64_t rounds_now() { return iopackArr[0]->io->num_rounds + iopackArr[0]->io_GC->num_rounds; }

// A snapshot of the clock, the bytes and the rounds; printed as the difference to now.
struct Frame {
  // These initialisers read iopackArr and __nt, so a Frame can be made only after __init.
  // SecureApi holds one in step_ and is bound by the same order.
  Clock::time_point t0 = Clock::now();
  uint64_t bytes0 = comm_now(), rounds0 = rounds_now();
  void print(const std::string& what) const {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%s time_ms %.3f bytes %llu rounds %llu\n", what.c_str(), ms,
                static_cast<unsigned long long>(comm_now() - bytes0),
                static_cast<unsigned long long>(rounds_now() - rounds0));
  }
};

class SecureApi {
 public:
  using E = FPArray;
  using B = BoolArray;

  explicit SecureApi(std::map<std::string, std::vector<float>> reference) : ref_(std::move(reference)) {}

  E zero() { return __public_float_to_fp(0.0f, ALICE); }
  B bzero() { return __public_bool_to_boolean(0, ALICE); }
  E value(float x, int owner) { return __public_float_to_fp(x, owner); }

  void loss(int n, std::vector<E>& x, std::vector<E>& out) { getLoss(n, x, out); }
  void out_der(int s1, int s2, Tensor2& p, Tensor2& t, Tensor2& d) { getOutDer(s1, s2, p, t, d); }
  // The step number is dropped: the counter travels in t, which Network starts at 1 for every
  // weight.
  void adam(int, int n, std::vector<E>& t, float lr, float b1, float b2, float eps, std::vector<E>& w,
            std::vector<E>& g, std::vector<E>& m, std::vector<E>& v) {
    updateWeightsAdam(n, t, lr, b1, b2, eps, w, g, m, v);
  }

  void step_begin() { step_ = Frame(); }
  void step_end(const std::string& what) {
    step_.print(what);
    std::fflush(stdout);
  }
  // Layer frames lie inside the step's frame, so their bytes and time are counted again in the
  // step's line.
  void layer(const char* name, const std::function<void()>& body) {
    Frame f;
    body();
    f.print(std::string("layer ") + name);
  }

  // Only the lookup key gets the back end's suffix, since the reference stores one loss per sign;
  // the printed name stays plain.
  std::vector<float> check_loss(const std::string& name, const std::vector<E>& v) {
    return check(name, v, name + "." VESK_DEMO_BACKEND);
  }
  std::vector<float> check(const std::string& name, const std::vector<E>& v) { return check(name, v, name); }

  void report(int step, const std::vector<int>& classes, float loss) {
    if (__party != BOB) return;
    flp_demo::print_result(step, classes, loss);
  }

  // BOB's verdict over every tensor compared.
  bool agrees() const { return agree_; }

 private:
  std::vector<float> check(const std::string& name, const std::vector<E>& v, const std::string& key) {
    std::vector<FPArray> first;
    for (const auto& x : v) first.push_back(x.subset(0, 1));
    // Both parties must reach this call, so the party test comes after it. Joining the elements
    // first reveals the whole tensor in one call.
    const FPArray clear = __fp_op->output(BOB, concat(first));
    if (__party != BOB) return {};
    const std::vector<float> got = clear.get_native_type<float>();
    const auto it = ref_.find(key);
    // The size test also guards the indexing below. A failed lookup spoils the verdict but still
    // returns the values, so the classes and loss can be reported.
    if (it == ref_.end() || it->second.size() != got.size()) {
      std::printf("%-28s missing or of another size in the reference\n", name.c_str());
      agree_ = false;
      return got;
    }
    double dev = 0.0, mag = 0.0;
    for (size_t k = 0; k < got.size(); ++k) {
      mag = std::fmax(mag, std::fabs(static_cast<double>(it->second[k])));
      const double d = std::fabs(static_cast<double>(got[k]) - it->second[k]);
      // fmax ignores a NaN operand, so a NaN difference is turned into infinity, which then stays
      // the maximum and fails the tensor.
      dev = std::isnan(d) ? INFINITY : std::fmax(dev, d);
    }
    // The deviation is relative to the tensor's largest reference value, not to each element: 2e-5
    // against a maximum of 0.5 gives 4e-5 and passes. An all-zero reference falls back to the
    // absolute deviation.
    const double rel = mag > 0.0 ? dev / mag : dev;
    const bool ok = rel < 1e-4;
    agree_ = agree_ && ok;
    std::printf("%-28s largest deviation %.3e of max |x| %.4g%s\n", name.c_str(), rel, mag, ok ? "" : "  TOO LARGE");
    return got;
  }

  std::map<std::string, std::vector<float>> ref_;
  Frame step_;
  bool agree_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <reference file> r=<1|2> port=<p> [key=value ...]\n", argv[0]);
    return 2;
  }
  const std::string ref_path = argv[1];
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  // The closing null keeps the argv convention and is left out of the count passed on: program,
  // path and two settings give a count of 3.
  args.push_back(nullptr);
  __init(static_cast<int>(args.size()) - 1, args.data());

  // Built after __init, which sets __party. ALICE gets an empty map and never opens the file, as
  // check returns before the lookup for her.
  SecureApi api(__party == BOB ? read_reference(ref_path) : std::map<std::string, std::vector<float>>{});
  std::printf("floating-point demo network, back end " VESK_DEMO_BACKEND ", (%d, %d), nt %d\n", __m_bits,
              __e_bits, __nt);
  flp_demo::Network<SecureApi> net(api);
  for (int step = 1; step <= flp_demo::STEPS; ++step) net.train_step(step);
  net.inference();
  __end();
  if (__party == BOB) {
    std::printf(api.agrees() ? "cleartext check: the secure run agrees with the twin\n"
                             : "cleartext check: the secure run does NOT agree with the twin\n");
  }
  std::fflush(stdout);
  // The verdict is BOB's alone; ALICE returns 0 here even when he finds a mismatch.
  return __party == BOB && !api.agrees() ? 1 : 0;
}
