#pragma once
// One allocation refused on purpose, as memory would refuse it: the next operator new of at least
// `at_least` bytes throws std::bad_alloc. With off_this_thread it is the next one on another thread
// than the caller's (a worker, a partner, a thread of an OpenMP team), while the caller goes on.
// The operator new that does it is in refused_allocation.cpp, which a test binary lists among its
// sources; under AddressSanitizer it is left out and the allocator's own is used.
#include <cstddef>

namespace vesk_test {

void refuse_next_allocation(size_t at_least, bool off_this_thread);

// The first allocation on the calling thread after it next starts a thread is refused: whatever the
// starter allocates once the new thread runs, such as a handle made for it too late.
void refuse_first_allocation_after_thread_start();

// Counts the calling thread's allocations from here on: operator new, and the C library's malloc,
// calloc and realloc, through which zstd and OpenSSL allocate. With refuse > 0 the refuse-th of
// them is refused (operator new throws std::bad_alloc, the C functions return a null pointer), and
// counting goes on. One thread counts at a time; under AddressSanitizer nothing is counted.
void count_allocations(size_t refuse = 0);
// Ends the counting and returns how many allocations it counted.
size_t stop_counting();
// Whether the i-th counted allocation (from 1, among the first kKindsKept) was the C library's
// rather than operator new.
constexpr size_t kKindsKept = size_t{1} << 16;
bool counted_in_c(size_t i);

// The calling thread's next malloc, calloc or realloc returns a null pointer, as OpenSSL's and
// zstd's allocations meet memory refused. Under AddressSanitizer nothing is refused.
void refuse_next_c_allocation();

// The threads this process has started so far (none counted under AddressSanitizer).
size_t threads_started();

}  // namespace vesk_test
