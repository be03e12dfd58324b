// The global allocator, replaced in the test executables that link
// counting_allocator.cpp: it follows the bytes held on the heap and their
// peak, and can fail one planned allocation.
#ifndef ZARNLUMO_TESTS_COUNTING_ALLOCATOR_H_
#define ZARNLUMO_TESTS_COUNTING_ALLOCATOR_H_

namespace lumo_test {

// Bytes held now, as the allocator counts them (usable sizes).
long long HeldBytes();
// The most bytes held since the last ResetPeak.
long long PeakBytes();
void ResetPeak();

// From now on the `nth` allocation (1-based) throws std::bad_alloc; 0 ends
// the plan. AllocationsSeen counts those made under the plan.
void FailAllocation(long nth);
long AllocationsSeen();

}  // namespace lumo_test

#endif  // ZARNLUMO_TESTS_COUNTING_ALLOCATOR_H_
