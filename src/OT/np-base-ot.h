#pragma once
// Naor-Pinkas 1-out-of-2 OT on P-256 with a SHA-256 key derivation: the base OTs every extension
// starts from. Messages are block128 or block256.
//
// Each party does before a wait whatever does not depend on what it waits for: the sender its
// exponents, g and D (and g's frames) before the receiver's points arrive, the receiver its k_i G
// before C and its keys before the sender's masked pairs.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/block.h"
#include "utils/error.h"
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
    // The exponents r_i and d in one draw.
    std::vector<BigInt> r(static_cast<size_t>(n) + 1);
    G->get_rand_bns(r.data(), n + 1);
    const BigInt& d = r[n];
    Point C = G->mul_gen(d);
    io->send_pt(&C);
    io->flush();

    std::vector<Point> g = fresh_points(n), D = fresh_points(n), P(n);
    Frames g_frames(n);
    for_range(n, [&](int begin, int end, BN_CTX* ctx) {
      BigInt rd;
      for (int i = begin; i < end; ++i) {
        mul_gen(g[i], r[i], ctx);
        g_frames.put(i, *G, g[i], ctx);
        if (BN_mod_mul(rd.n, r[i].n, d.n, G->order.n, ctx) == 0) G->fail("MUL MOD");
        mul_gen(D[i], rd, ctx);  // r_i * C
      }
    });
    g_frames.pack();

    io->recv_pt(G, P.data(), n);
    g_frames.send(io);
    io->flush();

    std::vector<T> res(2 * static_cast<size_t>(n));
    for_range(n, [&](int begin, int end, BN_CTX* ctx) {
      Point E(G);
      unsigned char k0[32], k1[32];
      for (int i = begin; i < end; ++i) {
        if (EC_POINT_mul(G->ec_group, E.point, nullptr, P[i].point, r[i].n, ctx) == 0) G->fail("MUL");
        G->kdf_to(k0, E.point, ctx);
        // F = D - E, in place of D.
        if (EC_POINT_invert(G->ec_group, E.point, ctx) == 0) G->fail("INV");
        if (EC_POINT_add(G->ec_group, D[i].point, D[i].point, E.point, ctx) == 0) G->fail("ADD");
        G->kdf_to(k1, D[i].point, ctx);
        res[2 * i] = xor_block(data0[i], load<T>(k0));
        res[2 * i + 1] = xor_block(data1[i], load<T>(k1));
      }
    });
    if (n > 0) io->send_data(res.data(), sizeof(T) * res.size());
  }

  template <typename T>
  void recv_impl(T* data, const bool* b, int n) {
    static_assert(sizeof(T) == 16 || sizeof(T) == 32, "base OT messages are 128 or 256 bits");
    std::vector<BigInt> k(n);
    G->get_rand_bns(k.data(), n);
    std::vector<Point> P = fresh_points(n);
    for_range(n, [&](int begin, int end, BN_CTX* ctx) {
      for (int i = begin; i < end; ++i) mul_gen(P[i], k[i], ctx);
    });

    Point C;
    io->recv_pt(G, &C);

    Frames frames(n);
    for_range(n, [&](int begin, int end, BN_CTX* ctx) {
      for (int i = begin; i < end; ++i) {
        if (b[i]) {
          // C - k_i G
          if (EC_POINT_invert(G->ec_group, P[i].point, ctx) == 0) G->fail("INV");
          if (EC_POINT_add(G->ec_group, P[i].point, C.point, P[i].point, ctx) == 0) G->fail("ADD");
        }
        frames.put(i, *G, P[i], ctx);
      }
    });
    frames.pack();
    frames.send(io);

    std::vector<Point> g(n);
    io->recv_pt(G, g.data(), n);
    std::vector<T> keys(n);
    for_range(n, [&](int begin, int end, BN_CTX* ctx) {
      unsigned char key[32];
      for (int i = begin; i < end; ++i) {
        if (EC_POINT_mul(G->ec_group, g[i].point, nullptr, g[i].point, k[i].n, ctx) == 0) G->fail("MUL");
        G->kdf_to(key, g[i].point, ctx);
        keys[i] = load<T>(key);
      }
    });

    std::vector<T> res(2 * static_cast<size_t>(n));
    if (n > 0) io->recv_data(res.data(), sizeof(T) * res.size());
    for (int i = 0; i < n; ++i) data[i] = xor_block(res[2 * i + (b[i] ? 1 : 0)], keys[i]);
  }

  // f(begin, end, ctx) over [0, n). The point multiplications are nearly all of a base OT's time
  // and independent of each other, so a helper thread with its own context (the curve itself is
  // only read) takes a share: both claim a few points at a time, and this thread waits only for
  // points the helper has claimed. A helper that does not get a core soon (a loaded machine)
  // leaves the work here instead of holding it up, and so does one that cannot be had: no thread,
  // or no memory for its state. f works on the caller's frame, so this call leaves, returning or
  // throwing, only once the helper is done with f: it claims no more pieces, ends the ones it
  // holds, and one not yet begun never begins.
  template <typename F>
  void for_range(int n, F f) {
    static const bool two_cores = std::thread::hardware_concurrency() > 1;
    if (n < kSplitFrom || !two_cores) {
      f(0, n, G->bn_ctx);
      return;
    }
    struct Shared {
      std::atomic<int> next{0};
      std::mutex m;
      std::condition_variable cv;
      bool closed = false;   // under the lock: the caller is leaving, a helper not yet begun stays out
      bool helping = false;  // under the lock: the helper may be inside f
      std::function<void(int, int, BN_CTX*)> f;
      int n = 0;
      // Claims and runs pieces until none is left.
      void work(BN_CTX* ctx) {
        for (int b; (b = next.fetch_add(kPiece)) < n;) f(b, std::min(n, b + kPiece), ctx);
      }
      // Every piece is claimed once this thread's work has ended, however it ended: what is left
      // is the helper's pieces in hand.
      void close() {
        std::unique_lock<std::mutex> g(m);
        closed = true;
        next.store(n);  // every later claim is past the end
        cv.wait(g, [&] { return !helping; });
      }
    };
    std::shared_ptr<Shared> shared;
    try {
      shared = std::make_shared<Shared>();
      shared->f = f;
      shared->n = n;
      // The helper works in the caller's scope: memory refused on it ends the party with its line.
      std::thread([shared, scope = RefusingMemory::current()] {
        {
          std::lock_guard<std::mutex> g(shared->m);
          if (shared->closed) return;
          shared->helping = true;
        }
        const std::exception_ptr e = run_part(scope, [&] {
          // Without a context of its own (memory is short) the helper leaves it all to the caller.
          BN_CTX* ctx = BN_CTX_new();
          if (ctx == nullptr) return;
          shared->work(ctx);
          BN_CTX_free(ctx);
        });
        if (e) std::rethrow_exception(e);  // outside a scope it ends in terminate, as before
        {
          std::lock_guard<std::mutex> g(shared->m);
          shared->helping = false;
        }
        shared->cv.notify_one();
      }).detach();
    } catch (const std::system_error&) {
      shared.reset();
    } catch (const std::bad_alloc&) {
      shared.reset();
    }
    if (!shared) {  // no helper to be had: all of it here
      f(0, n, G->bn_ctx);
      return;
    }
    try {
      shared->work(G->bn_ctx);
    } catch (...) {
      shared->close();
      throw;
    }
    shared->close();
  }

 private:
  template <typename T>
  static T load(const unsigned char* digest) {
    T v;
    std::memcpy(&v, digest, sizeof(T));
    return v;
  }

  // The frames of n points, each encoded where it is computed, then sent in one write.
  class Frames {
   public:
    explicit Frames(int n) : n_(n), slots_(static_cast<size_t>(n) * IO::kMaxFrameBytes), sizes_(n) {}
    void put(int i, const Group& g, const Point& p, BN_CTX* ctx) {
      sizes_[i] = IO::put_pt(slots_.data() + static_cast<size_t>(i) * IO::kMaxFrameBytes, g, p.point, ctx);
    }
    void pack() { bytes_ = IO::pack_frames(slots_.data(), sizes_.data(), n_); }
    void send(IO* io) const {
      if (bytes_ > 0) io->send_data(slots_.data(), bytes_);
    }

   private:
    int n_;
    std::vector<unsigned char> slots_;
    std::vector<size_t> sizes_;
    size_t bytes_ = 0;
  };

  std::vector<Point> fresh_points(int n) {
    std::vector<Point> v;
    v.reserve(n);
    for (int i = 0; i < n; ++i) v.emplace_back(G);
    return v;
  }

  void mul_gen(Point& out, const BigInt& m, BN_CTX* ctx) {
    if (EC_POINT_mul(G->ec_group, out.point, m.n, nullptr, nullptr, ctx) == 0) G->fail("GEN MUL");
  }

  static constexpr int kPiece = 4;
  static constexpr int kSplitFrom = 16;
};

}  // namespace vesk
