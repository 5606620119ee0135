#pragma once
// Counts the heap allocations (every form of operator new) that chosen
// threads make. The counting operators replace the program's own, so only
// tests that link the object library `vantorelle_allocation_counter` have
// them: tests/CMakeLists.txt links it into every *_alloc_*test.cpp, and into
// nothing else (a replaced operator new hides ASan's new/delete checks).

namespace vantorelle::testing {

// Whether allocations made by the calling thread from now on are counted.
// Off on every thread to begin with.
void count_allocations_on_this_thread(bool on);

// Allocations made while a shared library whose file name contains `part`
// (such as "libsrt") is on the stack are not counted from now on; empty:
// every allocation counts. For tests of our own path through a library whose
// buffers grow with a peer's pace, which the machine's load decides.
void ignore_allocations_inside(const char* part);

// Allocations counted so far on every thread, and setting that back to 0.
long counted_allocations();
void reset_counted_allocations();

// Writes to standard error where the first allocation counted since the last
// reset was made (a raw backtrace), so that a failing test says what
// allocated; nothing when none was counted.
void print_first_counted_allocation();

}  // namespace vantorelle::testing
