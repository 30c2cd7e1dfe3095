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

}  // namespace vesk_test
