#include "support/library_leaks.hpp"

// The SRT library's encryption draws random numbers and derives keys with
// OpenSSL on its own receiving threads; OpenSSL's per-thread state of those
// threads is never freed. Only stacks through the SRT library's OpenSSL glue
// are ignored, so our own OpenSSL use is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:crysprOpenSSL_\n"; }

// OpenSSL is built without frame pointers: only the slow unwinder sees past
// its frames to the SRT library's, which the suppression above matches.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace vantorelle::testing {

void keep_library_leak_suppressions() {}

}  // namespace vantorelle::testing
