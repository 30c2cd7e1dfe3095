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

enum class Model { small, zero, edges, field };

struct FcCase {
  int rows, cols;
  Model model;
  int vectors = 1;  // columns of B: the vectors multiplied in one call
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
        // Field words near p / 2: ALICE's own product passes 2^64 after one term.
        case Model::field: a[i][j] = rng() % prime_mod; break;
      }
    }
  }
  return a;
}

// Runs the cases one after another on one layer object per party and checks
// y_A + y_B = W x (mod p) for every row of every vector of every case, `repeat` times each.
void run_fc_cases(const std::vector<FcCase>& cases, int repeat, std::chrono::seconds timeout) {
  std::vector<Matrix> models;
  std::vector<std::vector<std::vector<uint64_t>>> xa, xb;  // [case][vector][k]
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    models.push_back(make_model(c, rng));
    xa.emplace_back();
    xb.emplace_back();
    for (int v = 0; v < c.vectors; v++) {
      xa.back().push_back(random_field(c.cols, rng));
      xb.back().push_back(random_field(c.cols, rng));
    }
  }
  std::vector<std::vector<Matrix>> out(2, std::vector<Matrix>(cases.size() * repeat));

  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        FCField fc(party, io.get());
        for (size_t ci = 0; ci < cases.size(); ci++) {
          const FcCase& c = cases[ci];
          for (int r = 0; r < repeat; r++) {
            Matrix b(c.cols, std::vector<uint64_t>(c.vectors));
            for (int k = 0; k < c.cols; k++)
              for (int v = 0; v < c.vectors; v++) b[k][v] = party == ALICE ? xa[ci][v][k] : xb[ci][v][k];
            Matrix cm(c.rows, std::vector<uint64_t>(c.vectors));
            Matrix a = party == ALICE ? models[ci] : Matrix();
            fc.matrix_multiplication(c.rows, c.cols, c.vectors, a, b, cm);
            out[party - 1][ci * repeat + r] = cm;
          }
        }
      },
      timeout);

  for (size_t ci = 0; ci < cases.size(); ci++) {
    const FcCase& c = cases[ci];
    std::vector<std::vector<uint64_t>> field_model(c.rows, std::vector<uint64_t>(c.cols));
    for (int i = 0; i < c.rows; i++)
      for (int j = 0; j < c.cols; j++) field_model[i][j] = to_field(models[ci][i][j]);
    for (int r = 0; r < repeat; r++) {
      const Matrix& ya = out[0][ci * repeat + r];
      const Matrix& yb = out[1][ci * repeat + r];
      for (int v = 0; v < c.vectors; v++) {
        int bad = 0;
        for (int i = 0; i < c.rows; i++) {
          uint64_t want = 0;
          for (int j = 0; j < c.cols; j++) {
            want = add_mod(want, mul_mod(field_model[i][j], add_mod(xa[ci][v][j], xb[ci][v][j])));
          }
          ASSERT_LT(ya[i][v], prime_mod);
          ASSERT_LT(yb[i][v], prime_mod);
          if (add_mod(ya[i][v], yb[i][v]) != want) bad++;
          if (c.model == Model::zero) {
            // BOB keeps the mask r, ALICE -r + W x_A = -r.
            EXPECT_EQ(add_mod(ya[i][v], yb[i][v]), 0u);
          }
        }
        EXPECT_EQ(bad, 0) << "rows " << c.rows << " cols " << c.cols << " vector " << v << " run " << r;
      }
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
                {37, 1000, Model::zero},
                {5, 300, Model::field}},
               1, std::chrono::seconds(120));
}

// The flooding noise must never push a coefficient past the decryption bound.
TEST(FCField, RepeatedRunsAllDecryptCorrectly) {
  run_fc_cases({{64, 64, Model::small}}, 40, std::chrono::seconds(120));
}

// Beyond 4096 inputs (8192 when the rows fit half the slots) the common dimension is cut into
// blocks whose products add up under encryption; beyond 8192 rows the rows are cut into blocks.
// All of it on the layer's own key set of 8192 slots, at every field width.
TEST(FCField, ShapesBeyondOneLayoutAddUpOverBlocks) {
  run_fc_cases({{3, 4097, Model::small},     // one block of w = 8192: the fold ends with the column swap
                {20, 8192, Model::edges},
                {5, 32769, Model::small, 2},  // five blocks, the last one of a single column
                {3, 131073, Model::small, 2},
                {9000, 5, Model::small, 2},   // row blocks of 8192 and 808
                {4, 3, Model::small, 3}},
               1, std::chrono::seconds(240));
}

// Correct shares pass at ALICE alone, also with field-sized model words, whose products pass 2^64
// after one term: the check takes the product exactly modulo p.
TEST(FCField, VerificationPrintsTheGreenLineOnlyAtAlice) {
  for (Model model : {Model::small, Model::field}) {
    std::mt19937_64 rng(3);
    const int rows = 4, cols = 6;
    Matrix a_model = make_model({rows, cols, model}, rng);
    auto xa = random_field(cols, rng), xb = random_field(cols, rng);
    testing::internal::CaptureStdout();
    run_parties([&](int party, int port) {
      std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
      FCField fc(party, io.get());
      Matrix b(cols, std::vector<uint64_t>(1));
      for (int k = 0; k < cols; k++) b[k][0] = party == ALICE ? xa[k] : xb[k];
      Matrix c(rows, std::vector<uint64_t>(1));
      Matrix a = party == ALICE ? a_model : Matrix();
      fc.matrix_multiplication(rows, cols, 1, a, b, c, true, false);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[32m[Server] Successful Operation\033[0m\n")
        << (model == Model::field ? "field-sized model" : "small model");
  }
}

// No size sends a key frame: BOB sends one ciphertext per block of the common dimension and
// vector, ALICE one per vector and row block, and the layer stays at its 8192 slots.
TEST(FCField, NoKeyFrameAtAnySize) {
  const struct {
    int rows, cols, vectors;
    uint64_t bob_cts, alice_cts;
  } table[] = {{2, 4096, 1, 1, 1}, {2, 4097, 1, 1, 1}, {2, 8193, 1, 2, 1}, {2, 8193, 3, 6, 3}, {8193, 2, 2, 2, 4}};
  std::vector<uint64_t> sent[2];
  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        FCField fc(party, io.get());
        for (const auto& c : table) {
          Matrix a(c.rows, std::vector<uint64_t>(c.cols, 1)), b(c.cols, std::vector<uint64_t>(c.vectors, 1));
          Matrix out(c.rows, std::vector<uint64_t>(c.vectors));
          const uint64_t before = io->bytes_sent;
          fc.matrix_multiplication(c.rows, c.cols, c.vectors, a, b, out);
          sent[party - 1].push_back(io->bytes_sent - before);
          EXPECT_EQ(fc.slot_count, 8192u);
        }
      },
      std::chrono::seconds(120));
  // A ciphertext of 8192 slots: about 334 KB at the three primes BOB sends at, 111 KB at ALICE's one.
  const double bob_ct = static_cast<double>(sent[1][0]), alice_ct = static_cast<double>(sent[0][0]);
  EXPECT_GT(bob_ct, 300e3);
  EXPECT_LT(bob_ct, 400e3);
  EXPECT_LT(alice_ct, bob_ct / 2);
  for (size_t i = 0; i < sent[0].size(); i++) {
    EXPECT_NEAR(sent[1][i] / bob_ct, static_cast<double>(table[i].bob_cts), 0.01) << "case " << i;
    EXPECT_NEAR(sent[0][i] / alice_ct, static_cast<double>(table[i].alice_cts), 0.01) << "case " << i;
  }
}

// Sizes of 0 and below, and nested vectors smaller than the shape, stop both parties before
// anything travels.
TEST(FCField, ShapesThatAreNotThereEndTheRun) {
  const struct {
    int rows, cols, vectors;
    const char* message;
  } table[] = {{0, 5, 1, "error: FCField: num_rows = 0 is not positive"},
               {5, -1, 1, "error: FCField: common_dim = -1 is not positive"},
               {5, 5, 0, "error: FCField: num_cols = 0 is not positive"},
               {5, 5, 2, "error: FCField: B holds fewer than 5 rows of 2"}};
  for (const auto& c : table) {
    auto r = run_processes([&](int party, int port) {
      std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
      FCField fc(party, io.get());
      Matrix a(5, std::vector<uint64_t>(5)), b(5, std::vector<uint64_t>(1)), out(5, std::vector<uint64_t>(2));
      fc.matrix_multiplication(c.rows, c.cols, c.vectors, a, b, out);
      return 0;
    });
    for (const auto* p : {&r.alice, &r.bob}) {
      EXPECT_TRUE(p->exited(1)) << c.message << ": " << p->err;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
    }
  }
}

// The free functions of one layout as a caller chains them, on one local key set: BOB's vector,
// ALICE's diagonals, mask and online step, BOB's decryption. Row i's slot holds (W x)_i + r_i.
TEST(FCField, TheFreeFunctionsOfOneLayoutGiveTheMaskedProduct) {
  LocalKeys keys(8192);
  const bfv::Ciphertext zero = keys.encrypt(std::vector<uint64_t>(8192, 0));
  std::mt19937_64 rng(11);
  const struct {
    int rows, cols;
  } table[] = {{10, 3}, {100, 300}, {3, 5000}};  // w = 4 and 512 in both halves, then w = 8192 over both
  for (const auto& c : table) {
    FCMetadata d{};
    d.slot_count = 8192;
    d.filter_h = c.rows;
    d.filter_w = d.image_size = c.cols;
    d.filter_size = c.rows * c.cols;
    d.pack_num = static_cast<int>(8192 / next_pow2(c.cols));
    d.inp_ct = std::max(1, static_cast<int>(next_pow2(c.rows) / d.pack_num));
    std::vector<std::vector<uint64_t>> w(c.rows);
    std::vector<const uint64_t*> rows(c.rows);
    for (int i = 0; i < c.rows; i++) {
      w[i] = random_field(c.cols, rng);
      rows[i] = w[i].data();
    }
    const auto x = random_field(c.cols, rng), r = random_field(c.rows, rng);
    bfv::Ciphertext ct = preprocess_vec(x.data(), d, keys.encryptor, keys.encoder);
    std::vector<bfv::Plaintext> diagonals = preprocess_matrix(rows.data(), d, keys.encoder);
    bfv::Ciphertext noise = fc_preprocess_noise(r.data(), d, keys.encryptor, keys.encoder);
    bfv::Ciphertext zero_copy = zero;
    bfv::Ciphertext y = fc_online(ct, diagonals, d, keys.evaluator, keys.gk, zero_copy, noise);
    std::unique_ptr<uint64_t[]> got(fc_postprocess(y, d, keys.encoder, keys.decryptor));
    int bad = 0;
    for (int i = 0; i < c.rows; i++) {
      uint64_t want = r[i];
      for (int j = 0; j < c.cols; j++) want = add_mod(want, mul_mod(w[i][j], x[j]));
      bad += got[i] != want;
    }
    EXPECT_EQ(bad, 0) << c.rows << "x" << c.cols;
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
