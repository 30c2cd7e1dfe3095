// The floating-point demo network computed by the cleartext twin: the same layers from the same
// seeds as flp_demo_network, writing every tensor that program checks to the reference file.
// Where the secure interface computes another formula, this program computes the secure one: the
// output derivative's factor 2/(s1 s2), the loss with each back end's sign and Adam's step counter.
//
// Usage: flp_demo_reference <reference file>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cleartext/plain_flp_api.h"
#include "flp_demo_network.h"

namespace {

class PlainApi {
 public:
  using E = float;
  using B = bool;

  explicit PlainApi(std::FILE* out) : out_(out) { std::fprintf(out_, "vesk-flp-demo 1\n"); }

  float zero() { return 0.0f; }
  bool bzero() { return false; }
  float value(float x, int) { return x; }

  // Back end Tolvane's sign; check_loss writes Brisel's beside it.
  void loss(int n, FlpVec& x, FlpVec& out) { getLoss(n, x, out); }
  void out_der(int s1, int s2, FlpMat& p, FlpMat& t, FlpMat& d) {
    const float c = static_cast<float>(2.0 / (static_cast<double>(s1) * s2));
    for (int i = 0; i < s1; ++i)
      for (int j = 0; j < s2; ++j) d[i][j] = (p[i][j] - t[i][j]) * c;
  }
  void adam(int step, int n, FlpVec&, float lr, float b1, float b2, float eps, FlpVec& w, FlpVec& g, FlpVec& m,
            FlpVec& v) {
    updateWeightsAdam(n, step, lr, b1, b2, eps, w, g, m, v);
  }

  void step_begin() {}
  void step_end(const std::string&) {}
  void layer(const char*, const std::function<void()>& body) { body(); }

  std::vector<float> check_loss(const std::string& name, const FlpVec& v) {
    write(name + ".tolvane", v);
    write(name + ".brisel", FlpVec{-v[0]});
    return v;
  }
  std::vector<float> check(const std::string& name, const FlpVec& v) {
    write(name, v);
    return v;
  }
  void report(int step, const std::vector<int>& classes, float loss) {
    flp_demo::print_result(step, classes, loss);
  }

  void finish() { std::fprintf(out_, "end\n"); }

 private:
  void write(const std::string& name, const FlpVec& v) {
    std::fprintf(out_, "tensor %s %zu\n", name.c_str(), v.size());
    for (size_t k = 0; k < v.size(); ++k) std::fprintf(out_, "%a%c", v[k], k % 8 == 7 || k + 1 == v.size() ? '\n' : ' ');
  }
  std::FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <reference file>\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  PlainApi api(out);
  flp_demo::Network<PlainApi> net(api);
  for (int step = 1; step <= flp_demo::STEPS; ++step) net.train_step(step);
  net.inference();
  api.finish();
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("reference written to %s\n", argv[1]);
  return 0;
}
