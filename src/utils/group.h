#pragma once
// Thin owners of OpenSSL's P-256 curve, points and big numbers, for the base OTs.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/openssl_reason.h"

namespace vesk {

class Group;

class BigInt {
 public:
  BIGNUM* n = nullptr;

  // Memory refused for a number is a std::bad_alloc, as for any other allocation.
  BigInt() : n(BN_new()) {
    if (n == nullptr) throw std::bad_alloc();
  }
  BigInt(const BigInt& o) : n(BN_dup(o.n)) {
    if (n == nullptr) throw std::bad_alloc();
  }
  BigInt& operator=(const BigInt& o) {
    if (this != &o) BN_copy(n, o.n);
    return *this;
  }
  ~BigInt() { BN_free(n); }
};

class Point {
 public:
  EC_POINT* point = nullptr;
  Group* group = nullptr;

  Point() = default;
  explicit Point(Group* g);
  Point(const Point& o) { *this = o; }
  Point(Point&& o) noexcept : point(o.point), group(o.group) { o.point = nullptr; }
  Point& operator=(const Point& o);
  Point& operator=(Point&& o) noexcept {
    std::swap(point, o.point);
    std::swap(group, o.group);
    return *this;
  }
  ~Point() { EC_POINT_free(point); }

  Point mul(const BigInt& m) const;
  Point add(const Point& o) const;
  Point inv() const;
};

class Group {
 public:
  EC_GROUP* ec_group = nullptr;
  BN_CTX* bn_ctx = nullptr;
  BigInt order;
  unsigned char* scratch = nullptr;
  uint64_t scratch_size = 256;

  // The largest octet string a point of any curve we use may have (P-521 uncompressed); a peer's
  // length above it cannot be a valid encoding.
  static constexpr uint64_t kMaxPointBytes = 133;

  // The channel whose base OTs this group computes, named in its failure messages (-1: none).
  int port = -1;

  Group() {
    ec_group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);  // 415
    if (ec_group == nullptr) fail("GROUP");
    bn_ctx = BN_CTX_new();
    if (bn_ctx == nullptr) {  // memory refused, as for a number: no operation works without it
      EC_GROUP_free(ec_group);
      throw std::bad_alloc();
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EC_GROUP_precompute_mult(ec_group, bn_ctx);  // without it the multiplications are slower, not wrong
#pragma GCC diagnostic pop
    if (EC_GROUP_get_order(ec_group, order.n, bn_ctx) == 0) fail("ORDER");
    scratch = new unsigned char[scratch_size];
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() {
    EC_GROUP_free(ec_group);
    BN_CTX_free(bn_ctx);
    delete[] scratch;
  }

  void resize_scratch(uint64_t size) {
    if (size <= scratch_size) return;
    delete[] scratch;
    scratch_size = size;
    scratch = new unsigned char[scratch_size];
  }

  void get_rand_bn(BigInt& x) { BN_rand_range(x.n, order.n); }

  // n uniform scalars in [0, order) from one draw of the private generator; a draw of a whole
  // batch costs about what a single BN_rand_range does.
  void get_rand_bns(BigInt* x, int n) {
    if (n <= 0) return;
    const int bytes = BN_num_bytes(order.n);
    std::vector<unsigned char> draw(static_cast<size_t>(bytes) * n);
    if (RAND_priv_bytes(draw.data(), static_cast<int>(draw.size())) != 1) fail("RAND");
    for (int i = 0; i < n; ++i) {
      if (BN_bin2bn(draw.data() + static_cast<size_t>(bytes) * i, bytes, x[i].n) == nullptr) fail("RAND");
      // Rejecting what falls outside the range keeps the scalar uniform.
      if (BN_cmp(x[i].n, order.n) >= 0 && BN_priv_rand_range(x[i].n, order.n) == 0) fail("RAND");
    }
    OPENSSL_cleanse(draw.data(), draw.size());
  }

  Point get_generator() {
    Point g(this);
    if (EC_POINT_copy(g.point, EC_GROUP_get0_generator(ec_group)) == 0) fail("COPY");
    return g;
  }

  Point mul_gen(const BigInt& m) {
    Point r(this);
    if (EC_POINT_mul(ec_group, r.point, m.n, nullptr, nullptr, bn_ctx) == 0) fail("GEN MUL");
    return r;
  }

  BigInt mul_mod(const BigInt& a, const BigInt& b) {
    BigInt prod, res;
    BN_mul(prod.n, a.n, b.n, bn_ctx);
    BN_div(nullptr, res.n, prod.n, order.n, bn_ctx);
    return res;
  }

  // Uncompressed encoding of p into the scratch buffer, `extra` bytes kept free behind it.
  size_t encode(const Point& p, uint64_t extra = 0) {
    const size_t len = EC_POINT_point2oct(ec_group, p.point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn_ctx);
    if (len == 0) fail("SIZE_BIN");
    resize_scratch(len + extra);
    if (EC_POINT_point2oct(ec_group, p.point, POINT_CONVERSION_UNCOMPRESSED, scratch, len, bn_ctx) == 0)
      fail("TO_BIN");
    return len;
  }

  // False when the `len` bytes in scratch (or buf) encode no point of the curve.
  bool decode(Point& p, size_t len) { return decode(p, scratch, len); }

  bool decode(Point& p, const unsigned char* buf, size_t len) {
    if (p.point == nullptr) p = Point(this);
    ERR_clear_error();  // a failure's reason is then the decoding's own, not an older one
    return EC_POINT_oct2point(ec_group, p.point, buf, len, bn_ctx) != 0;
  }

  // A curve operation failed: the run cannot go on. `op` is the operation's short name.
  [[noreturn]] void fail(const char* op, const OpenSSLReason& why = OpenSSLReason()) const {
    if (port >= 0) fatal_line("error: ECC %s failed in the base OT on port %d (%s)\n", op, port, why.c_str());
    fatal_line("error: ECC %s failed (%s)\n", op, why.c_str());
  }

  // Uncompressed encoding of p into out, which has room for kMaxPointBytes; for any thread that
  // brings its own ctx.
  size_t encode_to(const EC_POINT* p, unsigned char* out, BN_CTX* ctx) const {
    const size_t len = EC_POINT_point2oct(ec_group, p, POINT_CONVERSION_UNCOMPRESSED, out, kMaxPointBytes, ctx);
    if (len == 0) fail("TO_BIN");
    return len;
  }

  // kdf of p as below, with the caller's ctx.
  void kdf_to(unsigned char digest[32], const EC_POINT* p, BN_CTX* ctx) const {
    unsigned char buf[kMaxPointBytes + 8];
    const size_t len = encode_to(p, buf, ctx);
    const uint64_t id = 1;
    std::memcpy(buf + len, &id, 8);  // little-endian platform
    // The digest allocates its context, which memory may refuse.
    ERR_clear_error();  // a failure's reason is then the digest's own
    if (SHA256(buf, len + 8, digest) == nullptr) fail("KDF", reason_unless_memory());
  }

  // SHA-256 of the uncompressed point followed by the 64-bit little-endian counter 1.
  void kdf(unsigned char digest[32], const Point& p) { kdf_to(digest, p.point, bn_ctx); }
};

inline Point::Point(Group* g) : group(g) {
  point = EC_POINT_new(g->ec_group);
  if (point == nullptr) g->fail("NEW");
}

inline Point& Point::operator=(const Point& o) {
  if (this == &o) return *this;
  if (o.point == nullptr) {
    EC_POINT_free(point);
    point = nullptr;
    group = o.group;
    return *this;
  }
  if (point == nullptr || group != o.group) {
    EC_POINT_free(point);
    group = o.group;
    point = EC_POINT_new(group->ec_group);
    if (point == nullptr) group->fail("NEW");
  }
  if (EC_POINT_copy(point, o.point) == 0) group->fail("COPY");
  return *this;
}

inline Point Point::mul(const BigInt& m) const {
  Point r(group);
  if (EC_POINT_mul(group->ec_group, r.point, nullptr, point, m.n, group->bn_ctx) == 0) group->fail("MUL");
  return r;
}

inline Point Point::add(const Point& o) const {
  Point r(group);
  if (EC_POINT_add(group->ec_group, r.point, point, o.point, group->bn_ctx) == 0) group->fail("ADD");
  return r;
}

inline Point Point::inv() const {
  Point r(group);
  if (EC_POINT_copy(r.point, point) == 0) group->fail("COPY");
  if (EC_POINT_invert(group->ec_group, r.point, group->bn_ctx) == 0) group->fail("INV");
  return r;
}

}  // namespace vesk
