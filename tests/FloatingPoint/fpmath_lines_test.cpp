#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "support/two_party.h"

namespace {

// Every word in order, each once, as whole lines of out.
void expect_lines_in_order(const std::string& out, const std::vector<std::string>& words) {
  size_t at = 0;
  for (const std::string& w : words) {
    const std::string line = "\n" + w + "\n";
    const size_t p = out.find(line, at);
    ASSERT_NE(p, std::string::npos) << w << " missing after offset " << at << " in\n" << out;
    EXPECT_EQ(out.find(line, p + 1), std::string::npos) << w << " written twice";
    at = p + 1;
  }
}

}  // namespace

// Forks ALICE and BOB, so it lives in a binary of its own: the test process must not have started
// OpenMP threads before the fork.
TEST(FPMathProgress, Exp4AndTheFixedSoftmaxWriteTheirWordsOnce) {
  auto res = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    FPMath m(party, &io, &ot);
    std::cout << "start" << std::endl;
    const uint64_t v[4] = {0, (~uint64_t{4095}) & ring_mask(32), 7, 1};
    const FixArray x = m.fix->input(ALICE, 4, v, true, 32, 12);
    m.exp4(x);
    std::cout << "softmax" << std::endl;
    m.softmax_fix({x});
    m.print(m.fix->input(ALICE, 1, uint64_t{6144}, true, 16, 12));
    return 0;
  });
  for (const auto* r : {&res.alice, &res.bob}) {
    ASSERT_TRUE(r->exited(0)) << r->err;
    const std::string& out = r->out;
    const size_t split = out.find("\nsoftmax\n");
    ASSERT_NE(split, std::string::npos);
    expect_lines_in_order(out.substr(0, split + 1), {"OK1", "OK2", "OK3", "OK4", "OK5", "OK6", "OK7", "OK8"});
    expect_lines_in_order(out.substr(split), {"begin max", "end max", "begin concat", "begin exp", "OK1", "OK8",
                                              "reduce exp", "dix batch", "extend"});
    // The debugging reveal prints at both parties.
    EXPECT_NE(out.find("x_pub: (ell: 16, s: 12) \t[1.5 int=6144 (0001100000000000)\t]\n"), std::string::npos) << out;
  }
}

// exp writes its bias line once per call whatever the size, and so do the single-precision
// sigmoid and tanh through it; exp2, the logarithms and the bfloat16 sigmoid write none of their
// own.
TEST(FPMathProgress, TheExponentialWritesItsBiasLineOncePerCall) {
  auto res = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    FPMath m(party, &io, &ot);
    const float v[5] = {0.5f, -3.0f, 2.0f, 0.0f, 90.0f};
    const FPArray x = m.fp_op->input<float>(ALICE, 5, v, 23, 8);
    const FPArray b = m.fp_op->input<float>(ALICE, 5, v, 7, 8);
    std::cout << "exp" << std::endl;
    m.exp(x);
    m.exp(x.subset(0, 1));
    std::cout << "others" << std::endl;
    m.exp2(x);
    m.ln(x);
    m.log2(x);
    m.sigmoid_bf16(b);
    m.tanh_bf16(b);
    std::cout << "sigmoid" << std::endl;
    m.sigmoid_fp32(x);
    m.tanh_fp32(x);
    std::cout << "end" << std::endl;
    return 0;
  });
  const std::string line = "\n1 - x.ebias()127\n";
  auto count = [&](const std::string& s) {
    int k = 0;
    for (size_t p = s.find(line); p != std::string::npos; p = s.find(line, p + 1)) ++k;
    return k;
  };
  for (const auto* r : {&res.alice, &res.bob}) {
    ASSERT_TRUE(r->exited(0)) << r->err;
    const std::string out = "\n" + r->out;  // the marker may open the output
    const size_t a = out.find("\nexp\n"), b = out.find("\nothers\n"), c = out.find("\nsigmoid\n"), d = out.find("\nend\n");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && d != std::string::npos);
    EXPECT_EQ(count(out.substr(a, b - a + 1)), 2);
    EXPECT_EQ(count(out.substr(b, c - b + 1)), 0);
    EXPECT_EQ(count(out.substr(c, d - c + 1)), 2);
  }
}
