#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

#include "LinearHE/he_dense.h"
#include "he_test_util.h"
#include "support/two_party.h"

using namespace he_test;
using vesk_test::run_parties;
using vesk_test::run_processes;

namespace {

using Matrix = std::vector<std::vector<uint64_t>>;

enum class Model { small, zero, edges };

struct FcCase {
  int rows, cols;
  Model model;
};

Matrix make_model(const FcCase& c, std::mt19937_64& rng) {
  Matrix a(c.rows, std::vector<uint64_t>(c.cols, 0));
  for (int i = 0; i < c.rows; i++) {
    for (int j = 0; j < c.cols; j++) {
      switch (c.model) {
        case Model::small: a[i][j] = static_cast<uint64_t>(static_cast<int64_t>(rng() % 2001) - 1000); break;
        case Model::zero: break;
        // p - 1 is -1 in the centred copy, -5 is p - 5 in the field copy.
        case Model::edges: a[i][j] = ((i + j) % 3 == 0) ? prime_mod - 1 : ((i + j) % 3 == 1 ? uint64_t(-5) : 7); break;
      }
    }
  }
  return a;
}

// Runs the cases one after another on one layer object per party and checks
// y_A + y_B = W x (mod p) for every row of every case, `repeat` times each.
void run_fc_cases(const std::vector<FcCase>& cases, int repeat, std::chrono::seconds timeout) {
  std::vector<Matrix> models;
  std::vector<std::vector<uint64_t>> xa, xb;
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    models.push_back(make_model(c, rng));
    xa.push_back(random_field(c.cols, rng));
    xb.push_back(random_field(c.cols, rng));
  }
  std::vector<std::vector<Matrix>> out(2, std::vector<Matrix>(cases.size() * repeat));

  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        FCField fc(party, io.get());
        for (size_t ci = 0; ci < cases.size(); ci++) {
          const FcCase& c = cases[ci];
          for (int r = 0; r < repeat; r++) {
            Matrix b(c.cols, std::vector<uint64_t>(1));
            for (int k = 0; k < c.cols; k++) b[k][0] = party == ALICE ? xa[ci][k] : xb[ci][k];
            Matrix cm(c.rows, std::vector<uint64_t>(1));
            Matrix a = party == ALICE ? models[ci] : Matrix();
            fc.matrix_multiplication(c.rows, c.cols, 1, a, b, cm);
            out[party - 1][ci * repeat + r] = cm;
          }
        }
      },
      timeout);

  for (size_t ci = 0; ci < cases.size(); ci++) {
    const FcCase& c = cases[ci];
    for (int r = 0; r < repeat; r++) {
      const Matrix& ya = out[0][ci * repeat + r];
      const Matrix& yb = out[1][ci * repeat + r];
      int bad = 0;
      for (int i = 0; i < c.rows; i++) {
        uint64_t want = 0;
        for (int j = 0; j < c.cols; j++) {
          want = add_mod(want, mul_mod(to_field(models[ci][i][j]), add_mod(xa[ci][j], xb[ci][j])));
        }
        ASSERT_LT(ya[i][0], prime_mod);
        ASSERT_LT(yb[i][0], prime_mod);
        if (add_mod(ya[i][0], yb[i][0]) != want) bad++;
        if (c.model == Model::zero) {
          // BOB keeps the mask r, ALICE -r + W x_A = -r.
          EXPECT_EQ(add_mod(ya[i][0], yb[i][0]), 0u);
        }
      }
      EXPECT_EQ(bad, 0) << "rows " << c.rows << " cols " << c.cols << " run " << r;
    }
  }
}

}  // namespace

TEST(FCField, ProductsOfShapesThatFitOneKeySet) {
  run_fc_cases({{1, 1, Model::small},
                {10, 3, Model::small},
                {8192, 1, Model::small},
                {100, 300, Model::edges},
                {1000, 512, Model::small},
                {2, 4096, Model::small},
                {37, 1000, Model::zero}},
               1, std::chrono::seconds(120));
}

// The flooding noise must never push a coefficient past the decryption bound.
TEST(FCField, RepeatedRunsAllDecryptCorrectly) {
  run_fc_cases({{64, 64, Model::small}}, 40, std::chrono::seconds(120));
}

TEST(FCField, MoreThan4096InputsUseAKeySetOfTheCall) {
  run_fc_cases({{3, 4097, Model::small}, {20, 8192, Model::small}, {5, 5, Model::small}}, 1,
               std::chrono::seconds(180));
}

TEST(FCField, VerificationPrintsTheGreenLineOnlyAtAlice) {
  std::mt19937_64 rng(3);
  const int rows = 4, cols = 6;
  Matrix model = make_model({rows, cols, Model::small}, rng);
  auto xa = random_field(cols, rng), xb = random_field(cols, rng);
  testing::internal::CaptureStdout();
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    FCField fc(party, io.get());
    Matrix b(cols, std::vector<uint64_t>(1));
    for (int k = 0; k < cols; k++) b[k][0] = party == ALICE ? xa[k] : xb[k];
    Matrix c(rows, std::vector<uint64_t>(1));
    Matrix a = party == ALICE ? model : Matrix();
    fc.matrix_multiplication(rows, cols, 1, a, b, c, true, false);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[32m[Server] Successful Operation\033[0m\n");
}

// Up to 4096 inputs the cached set serves; one more and BOB sends a key frame first.
TEST(FCField, KeyFrameOnlyAbove4096Inputs) {
  std::vector<uint64_t> bob_bytes(2);
  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        FCField fc(party, io.get());
        int idx = 0;
        for (int cols : {4096, 4097}) {
          Matrix a(2, std::vector<uint64_t>(cols, 1)), b(cols, std::vector<uint64_t>(1, 1)), c(2, std::vector<uint64_t>(1));
          const uint64_t before = io->bytes_sent;
          fc.matrix_multiplication(2, cols, 1, a, b, c);
          if (party == BOB) bob_bytes[idx] = io->bytes_sent - before;
          EXPECT_EQ(fc.slot_count, cols == 4096 ? 8192u : 16384u);
          idx++;
        }
      },
      std::chrono::seconds(120));
  EXPECT_LT(bob_bytes[0], 1u << 20);   // one ciphertext
  EXPECT_GT(bob_bytes[1], 10u << 20);  // a key frame of 16384 slots, then one ciphertext
}

// Above 65536 inputs the vector fills all 131072 slots and the fold ends with a column rotation.
// Batching there needs a prime = 1 mod 2^18: the 41-bit one is not, the 40-bit one is.
TEST(FCField, InputsAbove65536FoldOverBothHalves) {
  const uint64_t saved = prime_mod;
  if ((prime_mod - 1) % (uint64_t(1) << 18) != 0) prime_mod = 1099480956929ULL;
  run_fc_cases({{3, 65537, Model::small}}, 1, std::chrono::seconds(240));
  prime_mod = saved;
}

// With a prime that does not allow batching at 131072 slots, the library refuses the key set
// at both parties and the run ends there.
TEST(FCField, PrimeWithoutBatchingAt131072SlotsEndsTheRun) {
  auto r = run_processes([](int party, int port) {
    prime_mod = 2198100901889ULL;  // 41 bits, = 1 mod 2^17 only
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    FCField fc(party, io.get());
    const int cols = 70000;
    Matrix a(1, std::vector<uint64_t>(cols, 1)), b(cols, std::vector<uint64_t>(1, 1)), c(1, std::vector<uint64_t>(1));
    fc.matrix_multiplication(1, cols, 1, a, b, c);
    return 0;
  });
  for (const auto* p : {&r.alice, &r.bob}) {
    EXPECT_FALSE(p->exited(0));
    EXPECT_NE(p->err.find("not valid for batching"), std::string::npos) << p->err;
  }
}

// Shapes the layout cannot hold stop both parties before anything travels.
TEST(FCField, ShapesBeyondTheLayoutEndTheRun) {
  const struct {
    int rows, cols;
  } table[] = {{8193, 100}, {1, 131073}, {65537, 70000}, {0, 5}};
  for (const auto& c : table) {
    auto r = run_processes([&](int party, int port) {
      std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
      FCField fc(party, io.get());
      Matrix a, b, out;  // never read: the shape is refused first
      fc.matrix_multiplication(c.rows, c.cols, 1, a, b, out);
      return 0;
    });
    for (const auto* p : {&r.alice, &r.bob}) {
      EXPECT_TRUE(p->exited(1)) << c.rows << "x" << c.cols << ": " << p->err;
      EXPECT_NE(p->err.find("exceeds"), std::string::npos) << p->err;
    }
  }
}

TEST(FCField, VerboseLinesOfEachParty) {
  auto r = run_processes([](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    FCField fc(party, io.get());
    Matrix a(2, std::vector<uint64_t>(3, 1)), b(3, std::vector<uint64_t>(1, 1)), c(2, std::vector<uint64_t>(1));
    fc.matrix_multiplication(2, 3, 1, a, b, c, false, true);
    return 0;
  });
  EXPECT_TRUE(r.alice.exited(0)) << r.alice.err;
  EXPECT_TRUE(r.bob.exited(0)) << r.bob.err;
  EXPECT_EQ(r.alice.out,
            "[Server] Vector Generated\n[Server] Matrix generated\n[Server] Matrix and noise processed\n"
            "[Server] Result computed and sent\n");
  EXPECT_EQ(r.bob.out,
            "[Client] Vector Generated\n[Client] Vector processed and sent\n[Client] Result received and decrypted\n");
}
