#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "math_session.h"
#include "support/two_party.h"

using namespace math_test;

namespace {

struct DivCase {
  int s_out, bw_nm, s_nm, bw_dn, s_dn, bw_out;
  bool msnzb, signed_nm, swapped;
};

std::string div_case_name(const testing::TestParamInfo<DivCase>& info) {
  const DivCase& c = info.param;
  char b[96];
  std::snprintf(b, sizeof b, "s%d_nm%d_%d_dn%d_%d_out%d%s%s%s", c.s_out, c.bw_nm, c.s_nm, c.bw_dn, c.s_dn, c.bw_out,
                c.msnzb ? "_msnzb" : "", c.signed_nm ? "_signed" : "", c.swapped ? "_swapped" : "");
  return b;
}

int msnzb(uint64_t v) { return 63 - __builtin_clzll(v); }

// Tolerance in output units, from the steps: the reciprocal r' of the normalised divisor v is
// off by a factor (1 + alpha), |alpha| <= v * (2^-(2m+1) + 2^-s_out) (table line, then the
// truncation to s_out); the quotient's floors add F + 1 units, F = 2^(s_dn - k) scaling the
// normalised quotient back (1 without normalisation). The Newton step turns alpha into alpha^2
// and adds about one unit per truncation.
double div_tolerance(const DivCase& c, double quotient_units, uint64_t dn) {
  const int m = div_lookup_bits(c.s_out);
  const double alpha = 2 * (std::ldexp(1.0, -(2 * m + 1)) + std::ldexp(1.0, -c.s_out));
  const double F = c.msnzb ? std::ldexp(1.0, c.s_dn - msnzb(dn)) : 1.0;
  const double q = std::fabs(quotient_units);
  if (c.s_out <= div_refine_above) return q * alpha + F + 2;
  return q * (alpha * alpha + 1.01 * std::ldexp(1.0, -c.s_out)) + 1.01 * (F + 1) + 2;
}

class Division : public testing::TestWithParam<DivCase> {};

TEST_P(Division, QuotientWithinTolerance) {
  const DivCase c = GetParam();
  std::mt19937_64 rng(c.s_out * 131 + c.bw_out);
  // Divisors: the normalised range without msnzb; with it any positive value, its extremes too.
  std::vector<uint64_t> dn;
  if (c.msnzb) {
    dn = {1, uint64_t{1} << (c.bw_dn - 1), mask(c.bw_dn), uint64_t{1} << c.s_dn};
    for (int i = 0; i < 60; ++i) dn.push_back((rng() & mask(1 + rng() % c.bw_dn)) | 1);
  } else {
    dn = {uint64_t{1} << c.s_dn, mask(c.s_dn + 1)};
    for (int i = 0; i < 60; ++i) dn.push_back((uint64_t{1} << c.s_dn) | (rng() & mask(c.s_dn)));
  }
  // Numerators whose quotient fits the output: bounded by both widths, negative ones too.
  std::vector<int64_t> nm;
  for (uint64_t d : dn) {
    const double dreal = std::ldexp(static_cast<double>(d), -c.s_dn);
    const double lim = std::fmin(std::ldexp(1.0, c.bw_nm - 1 - (c.signed_nm ? c.s_nm : c.s_nm - 1)) - 1,
                                 0.9 * std::ldexp(1.0, c.bw_out - 1 - c.s_out) * dreal);
    const int64_t raw = static_cast<int64_t>(std::ldexp(lim, c.s_nm));
    int64_t v = raw > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(raw + 1)) : 0;
    if (c.signed_nm && (rng() & 1)) v = -v;
    if (nm.size() % 16 == 1) v = c.signed_nm ? -raw : raw;  // the largest quotient the output holds
    nm.push_back(v);
  }
  std::vector<uint64_t> nm_enc;
  for (int64_t v : nm) nm_enc.push_back(encode(v, c.bw_nm));
  Shares a = split(nm_enc, c.bw_nm, 7), b = split(dn, c.bw_dn, 8), out;
  const int n = static_cast<int>(dn.size());
  with_math(c.swapped, [&](MathFunctions& math, int role) {
    out.of[role].assign(n, 0);
    math.div(n, a.of[role].data(), b.of[role].data(), out.of[role].data(), c.bw_nm, c.bw_dn, c.bw_out, c.s_nm,
             c.s_dn, c.s_out, c.signed_nm, c.msnzb);
  });
  const auto q = open(out, c.bw_out);
  for (int i = 0; i < n; ++i) {
    const double want = std::ldexp(real(nm[i], c.s_nm) / real(static_cast<int64_t>(dn[i]), c.s_dn), c.s_out);
    const double got = static_cast<double>(c.signed_nm ? as_signed(q[i], c.bw_out) : static_cast<int64_t>(q[i]));
    EXPECT_LE(std::fabs(got - want), div_tolerance(c, want, dn[i]))
        << "nm " << nm[i] << " dn " << dn[i] << " want " << want << " got " << got;
  }
}

// Every output scale class (no refinement up to 18, one Newton step above), with and without
// normalisation; outputs wider and narrower than the numerator's integer part.
INSTANTIATE_TEST_SUITE_P(
    Scales, Division,
    testing::Values(DivCase{3, 16, 4, 12, 6, 12, false, true, false}, DivCase{3, 16, 4, 12, 6, 12, true, true, true},
                    DivCase{12, 24, 12, 16, 12, 24, false, true, true},
                    DivCase{12, 24, 12, 16, 10, 24, true, true, false},
                    DivCase{12, 24, 12, 16, 12, 24, false, false, false},
                    DivCase{12, 24, 12, 16, 12, 30, false, true, false},  // output wider than nm's integer part
                    DivCase{12, 24, 12, 16, 12, 18, false, true, true},   // and narrower
                    DivCase{12, 24, 12, 16, 4, 30, true, true, true},
                    DivCase{12, 24, 12, 16, 4, 18, true, true, false},  // narrower, large divisors
                    DivCase{18, 24, 12, 20, 10, 30, false, true, false}, DivCase{18, 24, 12, 20, 10, 30, true, true, true},
                    DivCase{19, 24, 12, 20, 14, 32, false, true, true}, DivCase{19, 24, 12, 20, 14, 32, true, true, false},
                    DivCase{24, 32, 16, 24, 16, 36, false, true, false}, DivCase{24, 32, 16, 24, 16, 36, true, false, true},
                    DivCase{24, 32, 16, 17, 16, 36, false, true, true},  // divisor shares one bit above its 1.0
                    DivCase{24, 32, 16, 24, 8, 28, true, true, false},
                    DivCase{36, 28, 24, 26, 25, 28, false, true, true}, DivCase{36, 28, 24, 26, 25, 28, true, true, false}),
    div_case_name);

TEST(Reciprocal, OfOneIsTheInterceptAtZero) {
  // Index 0 and no fraction bits below it: A1(0) = 2^(2m+2) - 1 moved to scale s_dn + m + 3.
  const int s_dn = 12;
  for (bool swapped : {false, true}) {
    Shares x = split(std::vector<uint64_t>(5, uint64_t{1} << s_dn), s_dn + 2, 3), y[9];
    with_math(swapped, [&](MathFunctions& math, int role) {
      for (int m = 1; m <= 8; ++m) {
        y[m].of[role].assign(5, 0);
        math.reciprocal_approximation(5, m, x.of[role].data(), y[m].of[role].data(), s_dn + 2, 0, s_dn, 0);
      }
    });
    for (int m = 1; m <= 8; ++m)
      for (uint64_t v : open(y[m], s_dn + m + 4))
        EXPECT_EQ(v, ((uint64_t{1} << (2 * m + 2)) - 1) << (s_dn - m + 1)) << "m " << m;
  }
}

TEST(Division, ShiftBelowZeroStopsBothPartiesBeforeSending) {
  // s_out = 24 takes m = 5; s_dn = 8 without normalisation would shift by 5 + 8 + 3 - 24 < 0.
  const auto r = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, false);
    MathFunctions math(party, &io, &ot);
    std::vector<uint64_t> a(4, 0), b(4, 1 << 8), c(4);
    math.div(4, a.data(), b.data(), c.data(), 16, 10, 32, 8, 8, 24, true, false);
    return 0;
  });
  for (const auto* p : {&r.alice, &r.bob}) {
    EXPECT_EQ(p->signal, SIGABRT);
    EXPECT_NE(p->err.find("m + s1 + 3 >= s_out"), std::string::npos) << p->err;
  }
}

}  // namespace
