// Allocation failures on demand, for the tests of what the library does when
// memory runs out part way through a call. Every operator new of a test
// program that links this goes through it; while nothing is armed it is
// plain malloc.
#pragma once

#include <cstddef>
#include <functional>

namespace kvq::testing {

// The allocation `n` allocations from now (0: the next one) throws
// std::bad_alloc, after running `at_failure` (which must not allocate);
// every allocation after it succeeds again.
void FailAllocation(size_t n, std::function<void()> at_failure = nullptr);
// Disarms; true when the armed allocation was reached and failed.
bool StopFailingAllocations();

}  // namespace kvq::testing
