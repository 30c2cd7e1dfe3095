// Memory refused inside a RefusingMemory scope: the line names the scope of the thread that
// handed out the work, a count refusal keeps its own words, a worker's refusal ends the party
// while the other parts of the step still run, a refusal that unwinds to a noexcept frame of the
// program keeps the line, and a scope left by an exception that its caller caught leaves no name
// behind. A thread that cannot be started is memory refused too. Each case runs in a child
// process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "support/address_limit.h"
#include "support/refused_allocation.h"
#include "support/sanitizer.h"
#include "support/two_party.h"
#include "utils/array_size.h"
#include "utils/error.h"
#include "utils/kept_thread.h"
#include "utils/parallel_for.h"
#include "utils/two_directions.h"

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

// A layer that memory refuses, called from a function of the program's that may not throw: the
// runtime unwinds the layer's scope before it calls terminate.
__attribute__((noinline)) void refused_layer() {
  const vesk::RefusingMemory memory("Layer");
  throw std::bad_alloc();
}
void noexcept_caller() noexcept { refused_layer(); }

// A step of two parts whose calling-thread part nests a step of three: the nested step gets plain
// threads, since the caller's kept ones are in use.
void nested_step(const std::function<void(int)>& inner) {
  vesk::run_on_kept_threads(2, [&](int c) {
    if (c == 1) vesk::run_on_kept_threads(3, inner);
  });
}

// An allocation the compiler cannot leave out: what it makes outlives the call.
void allocate() {
  static std::unique_ptr<int> kept;
  kept = std::make_unique<int>(1);
}

constexpr const char* kThreadLine = "error: Layer: out of memory (a thread could not be started)\n";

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
      {"a refusal that unwinds to a noexcept frame of the program keeps the scope's line",
       [] {
         noexcept_caller();
         return 0;
       },
       1, "error: Layer: out of memory\n"},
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

// A thread that cannot be started, in a scope: the party ends with the scope's line, whichever
// thread it was. Outside a scope the refusal reaches the caller, after the threads already started
// have ended (a joinable thread destroyed would end the process in terminate). The same for memory
// refused right after a thread has started, where a handle allocated only then would leave that
// thread joinable on the way out.
TEST(RefusingMemory, AThreadThatCannotBeStartedIsMemoryRefused) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const Case cases[] = {
      {"a kept thread",
       [] {
         vesk_test::limit_threads(0);
         const vesk::RefusingMemory memory("Layer");
         vesk::run_on_kept_threads(2, [](int) {});
         return 0;
       },
       1, kThreadLine},
      {"the partner of both directions",
       [] {
         vesk_test::limit_threads(0);
         const vesk::RefusingMemory memory("Layer");
         vesk::run_both_directions([] {}, [] {});
         return 0;
       },
       1, kThreadLine},
      {"the second plain thread of a nested step",
       [] {
         vesk::run_on_kept_threads(2, [](int) {});  // the caller's kept thread, while threads can start
         vesk_test::limit_threads(1);
         const vesk::RefusingMemory memory("Layer");
         nested_step([](int) {});
         return 0;
       },
       1, kThreadLine},
      {"outside a scope, the nested step's first plain thread ends before the refusal reaches the caller",
       [] {
         vesk::run_on_kept_threads(2, [](int) {});
         vesk_test::limit_threads(1);
         std::atomic<int> ran{0};
         try {
           nested_step([&](int) { ++ran; });
         } catch (const vesk::ThreadRefused&) {
           return ran.load() == 1 ? 0 : 2;
         }
         return 3;
       },
       0, ""},
      // Two kept threads: the allocation after the first one's start is the second one's.
      {"memory refused right after a kept thread starts, in a scope",
       [] {
         vesk_test::refuse_first_allocation_after_thread_start();
         const vesk::RefusingMemory memory("Layer");
         vesk::run_on_kept_threads(3, [](int) {});
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"memory refused right after a kept thread starts, outside a scope, reaches the caller",
       [] {
         vesk_test::refuse_first_allocation_after_thread_start();
         try {
           vesk::run_on_kept_threads(3, [](int) {});
         } catch (const std::bad_alloc&) {
           return 0;
         }
         return 2;
       },
       0, ""},
      // The straight direction's first allocation comes after the partner has started.
      {"memory refused right after the partner starts, in a scope",
       [] {
         vesk_test::refuse_first_allocation_after_thread_start();
         const vesk::RefusingMemory memory("Layer");
         vesk::run_both_directions(allocate, [] {});
         return 0;
       },
       1, "error: Layer: out of memory\n"},
      {"memory refused right after the partner starts, outside a scope, reaches the caller",
       [] {
         vesk_test::refuse_first_allocation_after_thread_start();
         try {
           vesk::run_both_directions(allocate, [] {});
         } catch (const std::bad_alloc&) {
           return 0;
         }
         return 2;
       },
       0, ""},
  };
  for (const Case& c : cases) {
    const vesk_test::ProcessResult r = vesk_test::run_process(c.body, vesk_test::seconds(20));
    EXPECT_EQ(r.signal != 0 ? -r.signal : r.exit_status, c.status) << c.why << "\n" << r.err;
    EXPECT_EQ(r.err, c.line) << c.why;
  }
}

// Memory refused for the kept threads' list or the jobs of a step, and caught by the program: the
// calling thread's kept threads are still its own, so a later step starts no thread. Before, the
// team stayed marked in use and every later step started plain threads instead.
TEST(RefusingMemory, ARefusalCaughtBeforeTheKeptThreadsLeavesThemToTheNextStep) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator refuses nothing";
#endif
  const struct {
    const char* why;
    size_t refused;  // among the step's allocations: its errors, the kept threads' list, its jobs
  } cases[] = {{"the kept threads' list", 2}, {"the jobs", 3}};
  for (const auto& c : cases) {
    const vesk_test::ProcessResult r = vesk_test::run_process(
        [&] {
          vesk::run_on_kept_threads(1, [](int) {});  // the thread's team, before the count
          vesk_test::count_allocations(c.refused);
          try {
            vesk::run_on_kept_threads(3, [](int) {});
            return 2;
          } catch (const std::bad_alloc&) {
          }
          vesk_test::stop_counting();
          vesk::run_on_kept_threads(3, [](int) {});  // starts the two kept threads
          const size_t started = vesk_test::threads_started();
          vesk::run_on_kept_threads(3, [](int) {});
          return vesk_test::threads_started() == started ? 0 : 3;
        },
        vesk_test::seconds(20));
    EXPECT_TRUE(r.exited(0)) << c.why << ": status " << r.exit_status << ", signal " << r.signal << "\n" << r.err;
  }
}
