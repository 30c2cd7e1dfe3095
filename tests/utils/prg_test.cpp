#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "utils/prg128.h"
#include "utils/prg256.h"
#include "utils/prime_table.h"

using namespace vesk;

namespace {
const block128 kSeed = make_block128(0x0123456789abcdefULL, 0xfedcba9876543210ULL);

// Output block j of a generator is AES_key(j) for a fresh one.
block128 output_block(const PRG128& g, uint64_t j) {
  block128 b = make_block128(0, j);
  AES_ecb_encrypt_blks(&b, 1, &g.key);
  return b;
}
}  // namespace

TEST(Prg128, CounterAdvancesByBlocksConsumed) {
  struct Case {
    int nbytes;
    uint64_t blocks;
  } cases[] = {{0, 0}, {5, 1}, {16, 1}, {17, 2}, {32768, 2048}, {32769, 2049}};
  for (const auto& c : cases) {
    PRG128 g(&kSeed);
    std::vector<uint8_t> buf(static_cast<size_t>(c.nbytes) + 1, 0xAA);
    g.random_data(buf.data(), c.nbytes);
    EXPECT_EQ(g.counter, c.blocks) << c.nbytes;
    EXPECT_EQ(buf[c.nbytes], 0xAA) << "wrote past " << c.nbytes;
  }
}

namespace {
// `copies` consecutive views of one shared region of `bytes` bytes: a write at window offset o lands
// at region offset o mod bytes, so the window spans copies * bytes of addresses on `bytes` of memory.
class AliasedWindow {
 public:
  AliasedWindow(size_t bytes, size_t copies) : span_(bytes * copies) {
    fd_ = memfd_create("aliased-window", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return;
    void* at = mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(at);
    for (size_t k = 0; k < copies; ++k)
      if (mmap(base_ + k * bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
        munmap(base_, span_);
        base_ = nullptr;
        return;
      }
  }
  ~AliasedWindow() {
    if (base_ != nullptr) munmap(base_, span_);
    if (fd_ >= 0) close(fd_);
  }
  AliasedWindow(const AliasedWindow&) = delete;
  AliasedWindow& operator=(const AliasedWindow&) = delete;

  // The first view; it shows the region as the last write through any view left it.
  uint8_t* data() const { return base_; }

 private:
  size_t span_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
};
}  // namespace

// A byte count past INT_MAX is one stream, not a wrapped or negative int: 2^31 + 24 bytes through a
// window of 33 views of one 64 MiB region, whose bytes then hold the stream's last 64 MiB.
TEST(Prg128, AFillOfMoreThanInt32MaxBytesIsOneCounterModeStream) {
  constexpr size_t kRegion = size_t{1} << 26;
  constexpr int64_t kBytes = (int64_t{1} << 31) + 24;
  AliasedWindow w(kRegion, 33);
  ASSERT_NE(w.data(), nullptr) << "no aliased mapping";
  PRG128 g(&kSeed);
  g.random_data(w.data(), kBytes);
  const uint64_t blocks = uint64_t{1} << 27;  // whole blocks below 2^31
  EXPECT_EQ(g.counter, blocks + 2);

  // Offsets below 24 were written last by the tail; the rest by the 32nd view.
  const block128 top = output_block(g, blocks), after = output_block(g, blocks + 1);
  EXPECT_EQ(std::memcmp(w.data(), &top, 16), 0);
  EXPECT_EQ(std::memcmp(w.data() + 16, &after, 8), 0);
  const uint64_t first_of_last_view = blocks - kRegion / 16;
  const block128 third = output_block(g, first_of_last_view + 2), last = output_block(g, blocks - 1);
  EXPECT_EQ(std::memcmp(w.data() + 32, &third, 16), 0);
  EXPECT_EQ(std::memcmp(w.data() + kRegion - 16, &last, 16), 0);
}

TEST(Prg128, StreamIsCounterModeUnderTheSeededKey) {
  PRG128 g(&kSeed);
  AES_KEY expect;
  AES_set_encrypt_key(kSeed, &expect);
  for (int r = 0; r < 11; ++r) EXPECT_TRUE(equal_block(g.key.rd_key[r], expect.rd_key[r]));

  std::vector<uint8_t> bytes(16 * 20 + 5);
  g.random_data(bytes.data(), static_cast<int>(bytes.size()));
  for (uint64_t j = 0; j < 21; ++j) {
    const block128 b = output_block(g, j);
    const size_t len = j < 20 ? 16 : 5;
    EXPECT_EQ(std::memcmp(bytes.data() + 16 * j, &b, len), 0) << j;
  }
  // A later call continues from the counter, and block calls use the same stream.
  block128 next;
  g.random_block(&next, 1);
  EXPECT_TRUE(equal_block(next, output_block(g, 21)));
}

TEST(Prg128, SeedAndIdDetermineTheStream) {
  PRG128 a(&kSeed), b(&kSeed), c(&kSeed, 1), d(&kSeed, -1);
  uint64_t x[4], y[4], z[4], w[4];
  a.random_data(x, sizeof(x));
  b.random_data(y, sizeof(y));
  c.random_data(z, sizeof(z));
  d.random_data(w, sizeof(w));
  EXPECT_EQ(std::memcmp(x, y, sizeof(x)), 0);
  EXPECT_NE(std::memcmp(x, z, sizeof(x)), 0);
  // id is sign-extended into the low lane
  AES_KEY km1;
  AES_set_encrypt_key(xor_block(kSeed, make_block128(0, ~0ULL)), &km1);
  EXPECT_TRUE(equal_block(d.key.rd_key[0], km1.rd_key[0]));

  a.reseed(&kSeed, 1);
  EXPECT_EQ(a.counter, 0u);
  a.random_data(x, sizeof(x));
  EXPECT_EQ(std::memcmp(x, z, sizeof(x)), 0);

  PRG128 u1, u2;  // hardware-seeded generators differ
  u1.random_data(x, sizeof(x));
  u2.random_data(y, sizeof(y));
  EXPECT_NE(std::memcmp(x, y, sizeof(x)), 0);
}

TEST(Prg128, Block256TakesOddBlockAsLowHalf) {
  PRG128 g(&kSeed);
  block256 b;
  g.random_block(&b, 1);
  EXPECT_EQ(g.counter, 2u);
  EXPECT_TRUE(equal_block(_mm256_castsi256_si128(b), output_block(g, 1)));
  EXPECT_TRUE(equal_block(_mm256_extracti128_si256(b, 1), output_block(g, 0)));
}

TEST(Prg128, RandomBoolGivesBits) {
  PRG128 g(&kSeed);
  bool bits[1000];
  g.random_bool(bits, 1000);
  int ones = 0;
  for (bool b : bits) {
    const uint8_t raw = *reinterpret_cast<const uint8_t*>(&b);
    ASSERT_LE(raw, 1);
    ones += raw;
  }
  EXPECT_GT(ones, 400);
  EXPECT_LT(ones, 600);
}

TEST(Prg128, RandomModPStaysInRange) {
  PRG128 g(&kSeed);
  uint64_t none = 42;
  g.random_mod_p<uint64_t>(&none, 0, 7);
  EXPECT_EQ(none, 42u);
  EXPECT_EQ(g.counter, 0u);

  for (uint64_t p : {uint64_t{3}, uint64_t{7}, default_prime_mod.at(32), default_prime_mod.at(41), (uint64_t{1} << 63) + 1}) {
    std::vector<uint64_t> v(10000);
    g.random_mod_p<uint64_t>(v.data(), v.size(), p);
    uint64_t hi = 0;
    for (uint64_t x : v) {
      ASSERT_LT(x, p);
      hi = std::max(hi, x);
    }
    EXPECT_GT(hi, p / 2);  // not stuck at the bottom of the range
  }
}

TEST(Prg128DeathTest, RandomModPRejectsPowersOfTwo) {
  PRG128 g(&kSeed);
  uint64_t v;
  EXPECT_DEATH(g.random_mod_p<uint64_t>(&v, 1, 1), "power of two");
  EXPECT_DEATH(g.random_mod_p<uint64_t>(&v, 1, 1ULL << 20), "power of two");
}

TEST(Prg256, StreamIsAes256CounterMode) {
  alignas(32) uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  PRG256 g(seed, 3);
  AESNI_KEY expect;
  block256 k;
  std::memcpy(&k, seed, 32);
  aes_key_setup_enc(expect.rd_key, xor_block(k, _mm256_set_epi64x(0, 0, 0, 3)));
  expect.rounds = 14;

  std::vector<uint8_t> bytes(16 * 70 + 9);
  g.random_data(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(g.counter, 71u);
  for (uint64_t j = 0; j < 71; ++j) {
    block128 b = make_block128(0, j);
    AESNI_ecb_encrypt_blks(&b, 1, &expect);
    EXPECT_EQ(std::memcmp(bytes.data() + 16 * j, &b, j < 70 ? 16 : 9), 0) << j;
  }
  g.reseed(seed, 3);
  EXPECT_EQ(g.counter, 0u);
  uint8_t again[16];
  g.random_data(again, 16);
  EXPECT_EQ(std::memcmp(again, bytes.data(), 16), 0);
}

namespace {
// Restores automatic source selection when a test ends.
struct ForcedSeedSource {
  explicit ForcedSeedSource(SeedSource s) { detail::seed_source_override = s; }
  ~ForcedSeedSource() {
    detail::seed_source_override = SeedSource::Auto;
    detail::seed_word_hook = nullptr;
  }
};

void counting_words(uint64_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = 0x1111111111111111ULL * (i + 1);
}

// The first round key of an unseeded generator, as bytes, drawn in a child process.
std::string key_from_child() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    PRG128 g;
    const ssize_t w = write(fds[1], &g.key.rd_key[0], 16);
    _exit(w == 16 ? 0 : 1);
  }
  close(fds[1]);
  std::string key(16, '\0');
  const ssize_t r = read(fds[0], key.data(), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r == 16 ? key : std::string();
}
}  // namespace

TEST(SeedSource, EachSourceGivesFreshKeysPerGeneratorAndRun) {
  std::vector<SeedSource> sources = {SeedSource::OperatingSystem};
  if (cpu_has_rdseed()) sources.push_back(SeedSource::Rdseed);
  for (SeedSource s : sources) {
    ForcedSeedSource forced(s);
    EXPECT_EQ(active_seed_source(), s);
    PRG128 a, b;
    PRG256 c, d;
    EXPECT_FALSE(equal_block(a.key.rd_key[0], b.key.rd_key[0]));
    EXPECT_NE(std::memcmp(&c.key.rd_key[0], &d.key.rd_key[0], 32), 0);
    const std::string run1 = key_from_child(), run2 = key_from_child();
    ASSERT_EQ(run1.size(), 16u);
    EXPECT_NE(run1, run2);
  }
}

TEST(SeedSource, AutomaticChoiceFollowsCpuid) {
  EXPECT_EQ(active_seed_source(), cpu_has_rdseed() ? SeedSource::Rdseed : SeedSource::OperatingSystem);
}

TEST(SeedSource, FirstWordDrawnFillsTheHighestLane) {
  ForcedSeedSource forced(SeedSource::Auto);
  detail::seed_word_hook = counting_words;
  PRG128 g;
  AES_KEY expect128;
  AES_set_encrypt_key(make_block128(0x1111111111111111ULL, 0x2222222222222222ULL), &expect128);
  EXPECT_TRUE(equal_block(g.key.rd_key[0], expect128.rd_key[0]));

  PRG256 h;
  const block256 k = _mm256_set_epi64x(0x1111111111111111LL, 0x2222222222222222LL, 0x3333333333333333LL,
                                       0x4444444444444444LL);
  PRG256 expect256(&k);
  EXPECT_EQ(std::memcmp(h.key.rd_key, expect256.key.rd_key, sizeof(h.key.rd_key)), 0);
}
