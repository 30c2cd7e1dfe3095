#pragma once
// How an interface function spreads its elements over the worker threads. An element-wise
// function X is one call of split_elementwise with its worker X_thread and its tensors, wrapped
// by kind:
//
//   void X(int sz, std::vector<FPArray>& a, std::vector<BoolArray>& c, std::vector<FPArray>& out,
//          std::vector<BoolArray>& mask, bool flag) {
//     flp_detail::split_elementwise("X", sz, X_thread, flp_detail::fp_in(a), flp_detail::bool_in(c),
//                                   flp_detail::fp_out(out), flp_detail::bool_out(mask),
//                                   flp_detail::value(flag));
//   }
//
// split_elementwise checks the tensors (and ends the run naming "X" on a bad call), flattens the
// inputs, runs X_thread(i, n, m_bits, e_bits, <each operand's pointers advanced to the chunk, in
// the order given>) for every non-empty chunk i on its own worker thread, waits for them and writes the
// outputs back. An FP operand gives four pointers (sign, zero flag, mantissa, exponent), a Boolean
// one a byte pointer, a value itself. A worker whose arguments come in another order is passed as
// a lambda. Inside the worker, rebuild/bits turn the pointers into arrays on thread i's objects,
// constant makes ALICE's constants, and store/store_bits copy a result out.
//
// Work that is not element-wise (matrix products, reductions) calls for_each_chunk directly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "flp/flp_api.h"
#include "flp/formats.h"
#include "utils/error.h"
#include "utils/kept_thread.h"

namespace flp_detail {

// Role of worker thread i: the roles swap on odd threads, so that the two processes' objects for
// one thread always pair an ALICE with a BOB.
inline int role_of_thread(int i) { return i % 2 == 0 ? __party : 3 - __party; }

// Ends the run (status 1) with "fn: what".
[[noreturn]] inline void refuse(const char* fn, const std::string& what) {
  vesk::error((std::string(fn) + ": " + what).c_str());
}

// Runs work(i, first, count) for every non-empty chunk of get_chunks(total, __nt) at once and
// returns when all have ended: the last on the calling thread, chunk i on a thread the caller keeps
// between calls, so that a call starts no threads. An exception comes out after every worker ended;
// memory refused in an interface function's scope ends the party at once (vesk::run_part).
template <typename Work>
void for_each_chunk(int total, Work&& work) {
  const std::vector<int> chunks = get_chunks(total, __nt);
  int busy = 0, first[FLP_MAX_THREADS] = {};
  for (int i = 0; i < __nt && chunks[i] > 0; ++i, ++busy)  // empty chunks come last
    if (i > 0) first[i] = first[i - 1] + chunks[i - 1];
  vesk::run_on_kept_threads(busy, [&](int i) { work(i, first[i], chunks[i]); });
}

// The format of a call: that of the first FP input's element 0.
struct Format {
  bool known = false;
  int m_bits = 0, e_bits = 0;
};

inline void check_length(const char* fn, size_t length, int sz) {
  if (static_cast<size_t>(sz) > length)
    refuse(fn, "sz " + std::to_string(sz) + " exceeds a tensor of " + std::to_string(length) + " elements");
}

// Component buffers of n floating-point elements.
struct FPBuffers {
  std::vector<uint8_t> s, z;
  std::vector<uint64_t> m, e;
  void resize(size_t n) {
    s.resize(n), z.resize(n), m.resize(n), e.resize(n);
  }
  std::tuple<uint8_t*, uint8_t*, uint64_t*, uint64_t*> at(int first) {
    return {s.data() + first, z.data() + first, m.data() + first, e.data() + first};
  }
  // Element 0 of each of the first n arrays: x[k] is an array (a flat tensor) or points to one.
  template <typename Arrays>
  void gather(const Arrays& x, size_t n) {
    resize(n);
    for (size_t k = 0; k < n; ++k) {
      const FPArray& a = array(x[k]);
      s[k] = a.s[0], z[k] = a.z[0], m[k] = a.m[0], e[k] = a.e[0];
    }
  }
  // Into element 0 of the first n arrays, with the call's widths; party and size kept.
  template <typename Arrays>
  void scatter(Arrays&& x, size_t n, const Format& f) const {
    for (size_t k = 0; k < n; ++k) {
      FPArray& a = array(x[k]);
      a.m_bits = static_cast<uint8_t>(f.m_bits), a.e_bits = static_cast<uint8_t>(f.e_bits);
      a.s[0] = s[k], a.z[0] = z[k], a.m[0] = m[k], a.e[0] = e[k];
    }
  }

 private:
  static const FPArray& array(const FPArray& a) { return a; }
  static const FPArray& array(const FPArray* a) { return *a; }
  static FPArray& array(FPArray& a) { return a; }
  static FPArray& array(FPArray* a) { return *a; }
};

// Element k of src into element 0 of dst, which keeps its party and size and takes src's widths.
inline void copy_element(FPArray& dst, const FPArray& src, int k = 0) {
  dst.m_bits = src.m_bits, dst.e_bits = src.e_bits;
  dst.s[0] = src.s[k], dst.z[0] = src.z[k], dst.m[0] = src.m[k], dst.e[0] = src.e[k];
}

// "(m, e)", as the messages name a format.
inline std::string format_name(int m_bits, int e_bits) {
  return "(" + std::to_string(m_bits) + ", " + std::to_string(e_bits) + ")";
}
inline std::string format_name(const Format& f) { return format_name(f.m_bits, f.e_bits); }

// "widths (m, e) are not supported: " and the reason.
inline std::string unsupported(int m_bits, int e_bits, const std::string& why) {
  return "widths " + format_name(m_bits, e_bits) + " are not supported: " + why;
}

// Ends the run naming fn when (m_bits, e_bits) is outside a function's narrower domain.
inline void check_domain(const char* fn, const flp_formats::Domain& d, int m_bits, int e_bits) {
  if (!d.accepts(m_bits, e_bits)) refuse(fn, unsupported(m_bits, e_bits, d.needs));
}

// Checks an input element: one value at least, secret (a PUBLIC element's words would be taken
// as both parties' shares, doubling it), and in the call's format, which the first element sets
// and which must lie in the general range (flp/formats.h).
inline void check_fp_input(const char* fn, const FPArray& x, Format& f) {
  if (x.size < 1) refuse(fn, "an input element is empty");
  if (x.party == PUBLIC) refuse(fn, "an input element is PUBLIC; the interface takes secret-shared values");
  if (!f.known) {
    const std::string why = flp_formats::general_problem(x.m_bits, x.e_bits);
    if (!why.empty()) refuse(fn, unsupported(x.m_bits, x.e_bits, why));
    f = {true, x.m_bits, x.e_bits};
  }
  if (x.m_bits != f.m_bits || x.e_bits != f.e_bits)
    refuse(fn, "inputs of mixed formats " + format_name(f) + " and " + format_name(x.m_bits, x.e_bits));
}

// ---- the operand kinds of split_elementwise --------------------------------------------------------

class FPIn {
 public:
  explicit FPIn(std::vector<FPArray>& v) : v_(v) {}
  void check(const char* fn, int sz, Format& f) {
    check_length(fn, v_.size(), sz);
    for (int k = 0; k < sz; ++k) check_fp_input(fn, v_[k], f);
  }
  void prepare(int sz) { b_.gather(v_, sz); }
  auto at(int first) { return b_.at(first); }
  void finish(int, const Format&) {}

 protected:  // an operand read and written in place extends it (flp/split_extras.h)
  std::vector<FPArray>& v_;
  FPBuffers b_;
};

class FPOut {
 public:
  explicit FPOut(std::vector<FPArray>& v) : v_(v) {}
  void check(const char* fn, int sz, Format&) {
    check_length(fn, v_.size(), sz);
    for (int k = 0; k < sz; ++k)
      if (v_[k].size < 1) refuse(fn, "an output element is empty");
  }
  void prepare(int sz) { b_.resize(sz); }
  auto at(int first) { return b_.at(first); }
  void finish(int sz, const Format& f) { b_.scatter(v_, sz, f); }

 private:
  std::vector<FPArray>& v_;
  FPBuffers b_;
};

class BoolIn {
 public:
  explicit BoolIn(std::vector<BoolArray>& v) : v_(v) {}
  void check(const char* fn, int sz, Format&) {
    check_length(fn, v_.size(), sz);
    for (int k = 0; k < sz; ++k) {
      if (v_[k].size < 1) refuse(fn, "a Boolean input element is empty");
      if (v_[k].party == PUBLIC) refuse(fn, "a Boolean input element is PUBLIC; the interface takes secret-shared bits");
    }
  }
  void prepare(int sz) {
    b_.resize(sz);
    for (int k = 0; k < sz; ++k) b_[k] = v_[k].data[0];
  }
  std::tuple<uint8_t*> at(int first) { return {b_.data() + first}; }
  void finish(int, const Format&) {}

 private:
  std::vector<BoolArray>& v_;
  std::vector<uint8_t> b_;
};

class BoolOut {
 public:
  explicit BoolOut(std::vector<BoolArray>& v) : v_(v) {}
  void check(const char* fn, int sz, Format&) {
    check_length(fn, v_.size(), sz);
    for (int k = 0; k < sz; ++k)
      if (v_[k].size < 1) refuse(fn, "a Boolean output element is empty");
  }
  void prepare(int sz) { b_.resize(sz); }
  std::tuple<uint8_t*> at(int first) { return {b_.data() + first}; }
  void finish(int sz, const Format&) {
    for (int k = 0; k < sz; ++k) v_[k].data[0] = b_[k];
  }

 private:
  std::vector<BoolArray>& v_;
  std::vector<uint8_t> b_;
};

// An extra argument handed unchanged to every worker.
template <typename T>
class Value {
 public:
  explicit Value(T v) : v_(v) {}
  void check(const char*, int, Format&) {}
  void prepare(int) {}
  std::tuple<T> at(int) const { return {v_}; }
  void finish(int, const Format&) {}

 private:
  T v_;
};

inline FPIn fp_in(std::vector<FPArray>& v) { return FPIn(v); }
inline FPOut fp_out(std::vector<FPArray>& v) { return FPOut(v); }
inline BoolIn bool_in(std::vector<BoolArray>& v) { return BoolIn(v); }
inline BoolOut bool_out(std::vector<BoolArray>& v) { return BoolOut(v); }
template <typename T>
Value<T> value(T v) {
  return Value<T>(v);
}

// The work-splitting convention (see the top of this file). Needs at least one FP input.
template <typename Worker, typename... Operands>
void split_elementwise(const char* fn, int sz, Worker&& worker, Operands&&... ops) {
  const vesk::RefusingMemory memory(fn);
  if (sz < 0) refuse(fn, "negative sz " + std::to_string(sz));
  if (sz == 0) return;  // no worker, no traffic, at both parties alike
  Format f;
  (ops.check(fn, sz, f), ...);
  if (!f.known) refuse(fn, "no floating-point input gives the format");
  (ops.prepare(sz), ...);
  for_each_chunk(sz, [&](int i, int first, int n) {
    std::apply(worker, std::tuple_cat(std::make_tuple(i, n, f.m_bits, f.e_bits), ops.at(first)...));
  });
  (ops.finish(sz, f), ...);
}

// ---- inside a worker ------------------------------------------------------------------------------

// n elements as this party's shares, labelled with thread i's role.
inline FPArray rebuild(int i, int n, int m_bits, int e_bits, const uint8_t* s, const uint8_t* z, const uint64_t* m,
                       const uint64_t* e) {
  return fpopArr[i]->input(fpopArr[i]->party, n, s, z, m, e, m_bits, e_bits);
}
inline BoolArray bits(int i, int n, const uint8_t* b) { return boolopArr[i]->input(boolopArr[i]->party, n, b); }
// n copies of c as thread i's ALICE's input, bounds check on.
inline FPArray constant(int i, int n, float c, int m_bits, int e_bits) {
  return fpopArr[i]->input<float>(ALICE, n, c, m_bits, e_bits, true);
}
// The first n elements of r (all of them for n < 0).
inline void store(const FPArray& r, uint8_t* s, uint8_t* z, uint64_t* m, uint64_t* e, int n = -1) {
  if (n < 0) n = r.size;
  std::copy(r.s, r.s + n, s);
  std::copy(r.z, r.z + n, z);
  std::copy(r.m, r.m + n, m);
  std::copy(r.e, r.e + n, e);
}
inline void store_bits(const BoolArray& r, uint8_t* out) { std::copy(r.data, r.data + r.size, out); }

}  // namespace flp_detail
