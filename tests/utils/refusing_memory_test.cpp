// Memory refused inside a RefusingMemory scope: the line names the scope of the thread that
// handed out the work, a count refusal keeps its own words, a worker's refusal ends the party
// while the other parts of the step still run, and a scope left by an exception that its caller
// caught leaves no name behind. Each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "support/two_party.h"
#include "utils/array_size.h"
#include "utils/error.h"
#include "utils/kept_thread.h"
#include "utils/parallel_for.h"

namespace {

// Never returns: the calling thread's own part of a step that waits on a peer that never answers.
[[noreturn]] void wait_for_ever() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> g(m);
  for (;;) cv.wait(g);
}

// Worker 0 of two runs `fail`, the calling thread's part waits for ever.
void failing_worker(const std::function<void()>& fail) {
  vesk::run_on_kept_threads(2, [&](int c) {
    if (c == 0) fail();
    else wait_for_ever();
  });
}

// As in a program that does not catch the exception (a gtest body would).
void uncaught(const std::function<void()>& call) { std::thread(call).join(); }

struct Case {
  const char* why;
  std::function<int()> body;
  int status;        // the exit status, or minus the signal that ended the child
  const char* line;  // standard error: all of it after an exit, its start after a signal
};

}  // namespace

TEST(RefusingMemory, TheLineNamesTheSessionsScopeAndEndsThePartyAtOnce) {
  const Case cases[] = {
      {"memory refused on a worker, while the caller's part waits",
       [] {
         const vesk::RefusingMemory memory("Layer");
         failing_worker([] { throw std::bad_alloc(); });
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"a count refusal on a worker keeps its own words",
       [] {
         const vesk::RefusingMemory memory("Layer");
         failing_worker([] { (void)vesk::int_array_size(int64_t{1} << 32); });
         return 0;
       },
       1, "error: Layer: a count of 4294967296 exceeds 2147483647, the largest an array holds\n"},
      {"another session's scope, open on another thread, does not name this one's refusal",
       [] {
         std::thread other([] {
           const vesk::RefusingMemory memory("Other");
           wait_for_ever();
         });
         other.detach();
         const vesk::RefusingMemory memory("Layer");
         failing_worker([] { throw std::bad_alloc(); });
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"a nested scope keeps the outer name",
       [] {
         const vesk::RefusingMemory outer("Max");
         const vesk::RefusingMemory inner("Relu");
         failing_worker([] { throw std::bad_alloc(); });
         return 0;
       },
       1, "error: Max: out of memory\n"},
      {"memory refused in an OpenMP team comes out after the region, on the calling thread",
       [] {
         uncaught([] {
           const vesk::RefusingMemory memory("Layer");
           vesk::parallel_for(64, 4, [](int i) {
             if (i == 63) throw std::bad_alloc();
           });
         });
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"a scope left by an exception its caller caught names no later refusal outside any scope",
       [] {
         try {
           const vesk::RefusingMemory memory("Layer");
           throw std::bad_alloc();
         } catch (const std::bad_alloc&) {
         }
         uncaught([] { throw std::bad_alloc(); });
         return 0;
       },
       -SIGABRT, "terminate called after throwing an instance of 'std::bad_alloc'"},
  };
  for (const Case& c : cases) {
    const vesk_test::ProcessResult r = vesk_test::run_process(c.body, vesk_test::seconds(20));
    EXPECT_EQ(r.signal != 0 ? -r.signal : r.exit_status, c.status) << c.why << "\n" << r.err;
    if (c.status >= 0)
      EXPECT_EQ(r.err, c.line) << c.why;  // one line, and only it
    else
      EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << c.why << ": " << r.err;
  }
}
