#pragma once
// Naor-Pinkas 1-out-of-2 OT on P-256 with a SHA-256 key derivation: the base OTs every extension
// starts from. Messages are block128 or block256.
#include <cstring>
#include <vector>

#include "utils/block.h"
#include "utils/group.h"
#include "utils/io_channel.h"

namespace vesk {

template <typename IO>
class OTNP {
 public:
  IO* io;
  Group* G = nullptr;
  bool delete_G = true;

  explicit OTNP(IO* io) : io(io), G(new Group()) { G->port = channel_port(io); }
  OTNP(const OTNP&) = delete;
  OTNP& operator=(const OTNP&) = delete;
  ~OTNP() {
    if (delete_G && G != nullptr) delete G;
  }

  template <typename T>
  void send_impl(const T* data0, const T* data1, int n) {
    static_assert(sizeof(T) == 16 || sizeof(T) == 32, "base OT messages are 128 or 256 bits");
    BigInt d;
    G->get_rand_bn(d);
    Point C = G->mul_gen(d);
    io->send_pt(&C);
    io->flush();

    // Everything that does not depend on the receiver's points is done before waiting for them.
    std::vector<BigInt> r(n);
    std::vector<Point> g(n), D(n), P(n);
    for (int i = 0; i < n; ++i) {
      G->get_rand_bn(r[i]);
      g[i] = G->mul_gen(r[i]);
      D[i] = G->mul_gen(G->mul_mod(r[i], d));  // r_i * C
    }

    io->recv_pt(G, P.data(), n);
    io->send_pt(g.data(), n);
    io->flush();

    unsigned char k0[32], k1[32];
    std::vector<T> res(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const Point E = P[i].mul(r[i]);
      const Point F = D[i].add(E.inv());
      G->kdf(k0, E);
      G->kdf(k1, F);
      res[2 * i] = xor_block(data0[i], load<T>(k0));
      res[2 * i + 1] = xor_block(data1[i], load<T>(k1));
    }
    if (n > 0) io->send_data(res.data(), sizeof(T) * res.size());
  }

  template <typename T>
  void recv_impl(T* data, const bool* b, int n) {
    static_assert(sizeof(T) == 16 || sizeof(T) == 32, "base OT messages are 128 or 256 bits");
    std::vector<BigInt> k(n);
    for (int i = 0; i < n; ++i) G->get_rand_bn(k[i]);

    Point C;
    io->recv_pt(G, &C);

    std::vector<Point> P(n);
    for (int i = 0; i < n; ++i) {
      P[i] = G->mul_gen(k[i]);
      if (b[i]) P[i] = C.add(P[i].inv());
    }
    io->send_pt(P.data(), n);

    std::vector<Point> g(n);
    io->recv_pt(G, g.data(), n);
    for (int i = 0; i < n; ++i) g[i] = g[i].mul(k[i]);

    unsigned char key[32];
    std::vector<T> res(2 * static_cast<size_t>(n));
    if (n > 0) io->recv_data(res.data(), sizeof(T) * res.size());
    for (int i = 0; i < n; ++i) {
      G->kdf(key, g[i]);
      data[i] = xor_block(res[2 * i + (b[i] ? 1 : 0)], load<T>(key));
    }
  }

 private:
  template <typename T>
  static T load(const unsigned char* digest) {
    T v;
    std::memcpy(&v, digest, sizeof(T));
    return v;
  }
};

}  // namespace vesk
