#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "LinearHE/he_support.h"
#include "he_test_util.h"
#include "support/address_limit.h"
#include "support/refused_allocation.h"
#include "support/two_party.h"

using namespace he_test;
using vesk_test::run_parties;
using vesk_test::run_processes;

// BOB's frame is three non-zero counts and one block of their sum, nothing more.
TEST(KeyFrame, ThreeCountsThenOneBlockOfTheirSum) {
  run_parties([](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    if (party == BOB) {
      KeySet ks;
      ks.generate(BOB, io.get(), 8192);
      const uint64_t marker = 0x5eed5eed5eed5eedULL;
      io->send_data(&marker, 8);
      ks.release(BOB);
    } else {
      uint64_t sizes[3];
      io->recv_data(sizes, sizeof(sizes));
      for (uint64_t s : sizes) EXPECT_GT(s, 0u);
      // Galois keys of 25 elements are by far the largest part.
      EXPECT_GT(sizes[1], sizes[0]);
      EXPECT_GT(sizes[1], sizes[2]);
      std::vector<char> block(sizes[0] + sizes[1] + sizes[2]);
      io->recv_data(block.data(), block.size());
      uint64_t marker = 0;
      io->recv_data(&marker, 8);
      EXPECT_EQ(marker, 0x5eed5eed5eed5eedULL);
    }
  });
}

// ALICE's zero and her encryptions decrypt for BOB; her loaded Galois keys rotate for him.
TEST(KeyFrame, AliceUsesBobsKeys) {
  const size_t n = 8192;
  std::mt19937_64 rng(1);
  const auto slots = random_field(n, rng);
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    KeySet ks;
    ks.generate(party, io.get(), static_cast<int>(n));
    if (party == ALICE) {
      EXPECT_EQ(ks.decryptor, nullptr);
      std::vector<bfv::Ciphertext> v(3);
      v[0] = *ks.zero;
      bfv::Plaintext pt;
      ks.encoder->encode(slots, pt);
      ks.encryptor->encrypt(pt, v[1]);
      v[2] = v[1];
      ks.evaluator->rotate_rows_inplace(v[2], 5, *ks.gal_keys);
      ks.evaluator->rotate_columns_inplace(v[2], *ks.gal_keys);
      send_encrypted_vector(io.get(), v);
    } else {
      EXPECT_EQ(ks.gal_keys, nullptr);
      EXPECT_EQ(ks.zero, nullptr);
      std::vector<bfv::Ciphertext> v(3);
      recv_encrypted_vector(ks.context, io.get(), v);
      EXPECT_EQ(ks.decrypt(v[0]), std::vector<uint64_t>(n, 0));
      EXPECT_EQ(ks.decrypt(v[1]), slots);
      const auto rot = ks.decrypt(v[2]);
      const size_t h = n / 2;
      int bad = 0;
      for (size_t i = 0; i < n; i++) {
        const size_t other_row = i < h ? h : 0;  // the columns swapped after the row turn
        if (rot[i] != slots[other_row + (i % h + 5) % h]) bad++;
      }
      EXPECT_EQ(bad, 0);
    }
    ks.release(party);
    EXPECT_EQ(ks.context, nullptr);
    EXPECT_EQ(ks.encryptor, nullptr);
    EXPECT_EQ(ks.evaluator, nullptr);
    EXPECT_EQ(ks.encoder, nullptr);
  });
}

TEST(KeyFrame, VerboseLineAtBothParties) {
  auto r = run_processes([](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    KeySet ks;
    ks.generate(party, io.get(), 8192, true);
    ks.release(party);
    return 0;
  });
  for (const auto* p : {&r.alice, &r.bob}) {
    EXPECT_TRUE(p->exited(0)) << p->err;
    EXPECT_EQ(p->out, "Keys Generated (slot_count: 8192)\n");
  }
}

// The exchanges without the main chain: a zero from ALICE decrypts to zero at BOB.
TEST(KeyFrame, OtherCoefficientModuli) {
  for (int variant = 0; variant < 2; variant++) {
    run_parties([&](int party, int port) {
      std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
      KeySet ks;
      if (variant == 0) {
        generate_new_keys_ctpt(party, io.get(), 8192, ks.context, ks.encryptor, ks.decryptor, ks.evaluator,
                               ks.encoder, ks.gal_keys, ks.relin_keys, ks.zero);
        EXPECT_EQ(ks.context->first_context_data()->parms().coeff_modulus().size(), 1u);
      } else {
        generate_new_keys_galder(party, io.get(), 8192, ks.context, ks.encryptor, ks.decryptor, ks.evaluator,
                                 ks.encoder, ks.zero);
        EXPECT_EQ(ks.encoder, nullptr);
      }
      if (party == ALICE) {
        send_ciphertext(io.get(), *ks.zero);
      } else {
        bfv::Ciphertext c;
        recv_ciphertext(ks.context, io.get(), c);
        bfv::Plaintext pt;
        ks.decryptor->decrypt(c, pt);
        EXPECT_TRUE(pt.is_zero());
      }
      if (variant == 0) ks.release(party);
      else free_keys_galder(party, ks.context, ks.encryptor, ks.decryptor, ks.evaluator, ks.encoder, ks.zero);
    });
  }
}

// A vector exchange reads exactly its frames; ciphertexts at every level travel.
TEST(CiphertextFrames, VectorReadsExactlyItsFrames) {
  LocalKeys keys(8192, false);
  std::mt19937_64 rng(2);
  std::vector<std::vector<uint64_t>> slots;
  std::vector<bfv::Ciphertext> cts;
  for (int level = 0; level < 3; level++) {
    slots.push_back(random_field(8192, rng));
    cts.push_back(keys.encrypt(slots.back()));
    for (int s = 0; s < level; s++) keys.evaluator.mod_switch_to_next_inplace(cts.back());
  }
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    const uint64_t marker = 0xabcdef0123456789ULL;
    if (party == ALICE) {
      send_encrypted_vector(io.get(), cts);
      send_ciphertext(io.get(), cts[0]);
      io->send_data(&marker, 8);
    } else {
      std::vector<bfv::Ciphertext> got(3);
      recv_encrypted_vector(&keys.context, io.get(), got);
      bfv::Ciphertext extra = cts[2];  // replaced by the load
      recv_ciphertext(&keys.context, io.get(), extra);
      uint64_t m = 0;
      io->recv_data(&m, 8);
      EXPECT_EQ(m, marker);
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].parms_id(), cts[i].parms_id());
        EXPECT_EQ(keys.decrypt(got[i]), slots[i]);
      }
      EXPECT_EQ(keys.decrypt(extra), slots[0]);
    }
  });
}

TEST(CiphertextFrames, EmptyVectorAborts) {
  auto r = run_processes([](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    std::vector<bfv::Ciphertext> none;
    if (party == ALICE) send_encrypted_vector(io.get(), none);
    return 0;
  });
  EXPECT_NE(r.alice.signal, 0);
  EXPECT_NE(r.alice.err.find("ct_vec.size() > 0"), std::string::npos) << r.alice.err;
  EXPECT_NE(r.alice.err.find("src/LinearHE/he_support"), std::string::npos) << r.alice.err;
}

// Announced sizes and contents that the receiver's context cannot produce end the run with a message.
TEST(MalformedFrames, EndWithStatusOneAndAMessage) {
  struct Case {
    const char* name;
    bool key_frame;
    std::vector<uint64_t> sizes;  // announced
    uint64_t body;                // garbage bytes actually sent
    const char* message;
  };
  const Case cases[] = {
      {"ciphertext size 2^40", false, {uint64_t(1) << 40}, 0, "malformed ciphertext frame"},
      {"ciphertext size 2^63 + 5", false, {(uint64_t(1) << 63) + 5}, 0, "malformed ciphertext frame"},
      {"ciphertext size 0", false, {0}, 0, "malformed ciphertext frame"},
      {"ciphertext of garbage", false, {4096}, 4096, "malformed ciphertext frame"},
      {"key sizes that overflow their sum", true, {uint64_t(1) << 63, uint64_t(1) << 63, 16}, 0, "malformed key frame"},
      {"Galois keys too large", true, {1000, uint64_t(1) << 34, 1000}, 0, "malformed key frame"},
      {"a zero size", true, {1000, 0, 1000}, 0, "malformed key frame"},
      {"keys of garbage", true, {1000, 1000, 1000}, 3000, "malformed key frame"},
  };
  for (const Case& c : cases) {
    auto r = run_processes([&](int party, int port) {
      std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
      if (party == BOB) {
        for (uint64_t s : c.sizes) io->send_data(&s, 8);
        std::vector<char> junk(c.body, 0x5a);
        io->send_data(junk.data(), junk.size());
        io->flush();
        char b;
        io->recv_data(&b, 1);  // returns when ALICE has gone
        return 0;
      }
      if (c.key_frame) {
        KeySet ks;
        ks.generate(ALICE, io.get(), 8192);
      } else {
        bfv::SEALContext ctx(key_set_parms(8192));
        bfv::Ciphertext ct;
        recv_ciphertext(&ctx, io.get(), ct);
      }
      return 0;
    });
    EXPECT_TRUE(r.alice.exited(1)) << c.name << ": status " << r.alice.exit_status << " signal " << r.alice.signal;
    EXPECT_NE(r.alice.err.find(c.message), std::string::npos) << c.name << ": " << r.alice.err;
  }
}

// What a frame's loader throws decides the line: a refusal of the frame names the frame, memory
// refused while loading is this party's and ends it with the layer's memory line, made without
// allocating; caught, it is the program's std::bad_alloc.
TEST(MalformedFrames, MemoryRefusedWhileLoadingIsNotAMalformedFrame) {
  struct Case {
    const char* why;
    std::function<int()> body;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"the loader refuses the frame",
       [] {
         load_frame("ciphertext frame", "unfilled", []() -> bool { throw std::invalid_argument("bad header"); });
         return 0;
       },
       1, "error: malformed ciphertext frame: bad header\n"},
      {"the frame does not fill its size",
       [] {
         load_frame("key frame", "a key does not fill its announced size", [] { return false; });
         return 0;
       },
       1, "error: malformed key frame: a key does not fill its announced size\n"},
      {"memory refused in a layer's scope, uncaught",
       [] {
         std::thread([] {
           const vesk::RefusingMemory memory("Layer");
           load_frame("ciphertext frame", "unfilled", []() -> bool { throw std::bad_alloc(); });
         }).join();
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"memory refused, caught by the program",
       [] {
         try {
           load_frame("key frame", "unfilled", []() -> bool { throw std::bad_alloc(); });
         } catch (const std::bad_alloc&) {
           return 0;
         }
         return 2;
       },
       0, ""},
  };
  for (const Case& c : cases) {
    const auto r = vesk_test::run_process(c.body, vesk_test::seconds(20));
    EXPECT_TRUE(r.exited(c.status)) << c.why << ": status " << r.exit_status << " signal " << r.signal;
    EXPECT_EQ(r.err, c.line) << c.why;
  }
}

namespace {

// One load at ALICE of what BOB sends: `sizes` frame sizes of 8 bytes each, then the frames.
struct Load {
  const char* what;
  int sizes;
  std::function<void(vesk::NetIO*)> bob;  // his own call
  // ALICE's call; `start` marks where the load begins, after what is made beforehand.
  std::function<void(vesk::NetIO*, const std::function<void()>& start)> alice;
};

// BOB's bytes for a load, from his real call in a process of its own, so that this process stays
// as a party starts (a first load allocates more than a later one).
std::string bobs_bytes(const Load& load) {
  const auto r = run_processes([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    if (party == BOB) {
      load.bob(io.get());
      return 0;
    }
    std::vector<uint64_t> sizes(static_cast<size_t>(load.sizes));
    io->recv_data(sizes.data(), 8 * sizes.size());
    uint64_t total = 0;
    for (uint64_t s : sizes) total += s;
    std::vector<char> frames(total);
    io->recv_data(frames.data(), total);
    std::fwrite(sizes.data(), 8, sizes.size(), stdout);
    std::fwrite(frames.data(), 1, frames.size(), stdout);
    return 0;
  });
  EXPECT_TRUE(r.alice.exited(0) && r.bob.exited(0)) << load.what << ": " << r.alice.err << r.bob.err;
  return r.alice.out;
}

// ALICE's load of BOB's bytes, sent again by him over loopback, with her refuse-th allocation
// refused (0: none). A refusal that reaches her as std::bad_alloc exits with 0, a load that went
// through with 3; with nothing refused she prints her count of allocations and, for each, 'c' for
// the C library's or 'n' for operator new.
vesk_test::ProcessPair refused_load(const Load& load, const std::string& bytes, size_t refuse) {
  return run_processes([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    if (party == BOB) {
      io->send_data(bytes.data(), bytes.size());
      char b;
      io->recv_data(&b, 1);  // returns when ALICE has gone
      return 0;
    }
    try {
      load.alice(io.get(), [&] { vesk_test::count_allocations(refuse); });
    } catch (const std::bad_alloc&) {
      vesk_test::stop_counting();
      return 0;
    }
    const size_t count = vesk_test::stop_counting();
    if (refuse != 0) return 3;
    std::printf("%zu ", count);
    for (size_t i = 1; i <= count; i++) std::putchar(vesk_test::counted_in_c(i) ? 'c' : 'n');
    return 0;
  });
}

}  // namespace

// Each allocation of a load refused in turn: a ciphertext frame, a key set and a key set without
// Galois keys, each from the start of ALICE's call. Whatever the allocation, the refusal reaches
// her as std::bad_alloc, never as a malformed frame or terminate; or the load goes through, where
// the memory was some the load does without (OpenSSL's error queue, the pool's free lists). A key
// set makes some hundreds of allocations: every one of zstd's, OpenSSL's and the C library's is
// refused, and a stride over those of operator new, which go the same few ways.
TEST(MalformedFrames, EachAllocationRefusedWhileLoadingIsMemory) {
  if (!vesk_test::kNewThrowsWhenRefused) GTEST_SKIP() << "the sanitizer's allocator does not refuse";
  const size_t n = 8192;
  const Load loads[] = {
      {"a ciphertext frame", 1,
       [&](vesk::NetIO* io) {
         LocalKeys keys(n, false);
         std::mt19937_64 rng(4);
         bfv::Ciphertext ct = keys.encrypt(random_field(n, rng));
         send_ciphertext(io, ct);
       },
       [&](vesk::NetIO* io, const std::function<void()>& start) {
         bfv::SEALContext ctx(key_set_parms(n));
         bfv::Ciphertext ct;
         start();
         recv_ciphertext(&ctx, io, ct);
       }},
      {"a key set", 3,
       [&](vesk::NetIO* io) {
         KeySet ks;
         ks.generate(BOB, io, static_cast<int>(n));
         ks.release(BOB);
       },
       [&](vesk::NetIO* io, const std::function<void()>& start) {
         KeySet ks;
         start();
         ks.generate(ALICE, io, static_cast<int>(n));
       }},
      {"a key set without Galois keys", 1,
       [&](vesk::NetIO* io) {
         KeySet ks;
         generate_new_keys_galder(BOB, io, static_cast<int>(n), ks.context, ks.encryptor, ks.decryptor, ks.evaluator,
                                  ks.encoder, ks.zero);
       },
       [&](vesk::NetIO* io, const std::function<void()>& start) {
         KeySet ks;
         start();
         generate_new_keys_galder(ALICE, io, static_cast<int>(n), ks.context, ks.encryptor, ks.decryptor,
                                  ks.evaluator, ks.encoder, ks.zero);
       }},
  };
  // OpenSSL started, as a party's base OTs leave it before its key sets: its own first start
  // under refused memory is not the library's.
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(digest, 0, digest, &len, EVP_sha256(), nullptr), 1);
  constexpr size_t kStride = 7;
  for (const Load& load : loads) {
    const std::string bytes = bobs_bytes(load);
    const auto counted = refused_load(load, bytes, 0);
    ASSERT_TRUE(counted.alice.exited(0)) << load.what << ": " << counted.alice.err;
    const size_t space = counted.alice.out.find(' ');
    ASSERT_NE(space, std::string::npos) << load.what;
    const std::string kinds = counted.alice.out.substr(space + 1);
    ASSERT_EQ(std::stoul(counted.alice.out.substr(0, space)), kinds.size()) << load.what;
    for (size_t i = 1; i <= kinds.size(); i++) {
      if (kinds[i - 1] != 'c' && i % kStride != 1) continue;
      const auto r = refused_load(load, bytes, i);
      EXPECT_TRUE(r.alice.exited(0) || r.alice.exited(3))
          << load.what << ", allocation " << i << " of " << kinds.size() << " (" << kinds[i - 1] << "): status "
          << r.alice.exit_status << ", signal " << r.alice.signal << "\n" << r.alice.err;
      EXPECT_EQ(r.alice.err, "") << load.what << ", allocation " << i;
    }
  }
}

TEST(Flooding, KeepsMetadataAndPlaintextChangesFirstPolynomial) {
  LocalKeys keys(8192, false);
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 20; trial++) {
    const auto slots = random_field(8192, rng);
    bfv::Ciphertext ct = keys.encrypt(slots);
    keys.evaluator.mod_switch_to_next_inplace(ct);
    const bfv::Ciphertext before = ct;
    auto level = keys.context.get_context_data(ct.parms_id());
    flood_ciphertext(ct, level, 100 - bitlength, bfv::MemoryManager::GetPool());
    ASSERT_EQ(ct.parms_id(), before.parms_id());
    ASSERT_EQ(ct.size(), 2u);
    ASSERT_EQ(ct.coeff_modulus_size(), 2u);
    const size_t words = 8192 * 2;
    EXPECT_FALSE(std::equal(ct.data(0), ct.data(0) + words, before.data(0)));
    EXPECT_TRUE(std::equal(ct.data(1), ct.data(1) + words, before.data(1)));
    keys.evaluator.mod_switch_to_next_inplace(ct);
    ASSERT_EQ(keys.decrypt(ct), slots) << "trial " << trial;
  }
}

// The draw order: two 32-bit words (high first) per value below 64 bits, four above.
TEST(Flooding, UniformCoefficientsFollowTheDrawOrder) {
  bfv::SEALContext ctx(key_set_parms(8192));
  auto cd = ctx.first_context_data();
  const auto& q = cd->parms().coeff_modulus();
  const size_t n = 8192;
  const bfv::prng_seed_type seed{0x1234, 0x5678};
  for (uint32_t bits : {1u, 20u, 59u, 63u, 64u, 65u, 100u, 127u}) {
    std::vector<uint64_t> poly(n * q.size());
    set_poly_coeffs_uniform(poly.data(), bits, std::make_shared<bfv::UniformRandomGenerator>(seed), cd);
    bfv::UniformRandomGenerator ref(seed);
    unsigned __int128 max_seen = 0;
    int bad = 0;
    for (size_t i = 0; i < n; i++) {
      unsigned __int128 v;
      const uint64_t w1 = ref.generate(), w2 = ref.generate();
      const uint64_t low = (w1 << 32) | w2;
      if (bits < 64) {
        v = low & ((uint64_t(1) << bits) - 1);
      } else {
        const uint64_t w3 = ref.generate(), w4 = ref.generate();
        const uint64_t high = ((w3 << 32) | w4) & ((uint64_t(1) << (bits % 64)) - 1);
        v = (static_cast<unsigned __int128>(high) << 64) | low;
      }
      max_seen = std::max(max_seen, v);
      for (size_t j = 0; j < q.size(); j++)
        if (poly[i + j * n] != static_cast<uint64_t>(v % q[j].value())) bad++;
    }
    EXPECT_EQ(bad, 0) << bits;
    // Uniform over the width: below 2^bits, and the top bit shows up.
    EXPECT_LT(max_seen, static_cast<unsigned __int128>(1) << bits) << bits;
    if (bits > 1) {
      EXPECT_GE(max_seen, static_cast<unsigned __int128>(1) << (bits - 1)) << bits;
    }
  }
}

TEST(Flooding, WidthOutsideOneTo127Aborts) {
  for (uint32_t bits : {0u, 128u}) {
    EXPECT_DEATH(
        {
          bfv::SEALContext ctx(key_set_parms(8192));
          auto cd = ctx.first_context_data();
          std::vector<uint64_t> poly(8192 * 3);
          set_poly_coeffs_uniform(poly.data(), bits, std::make_shared<bfv::UniformRandomGenerator>(bfv::prng_seed_type{1, 2}), cd);
        },
        "bitlen < 128 && bitlen > 0");
  }
}

TEST(Support, TestUtilPrints) {
  testing::internal::CaptureStdout();
  test_util();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "test util\n");
}
