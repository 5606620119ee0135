#pragma once
// Leak reports to ignore in tests: state that a library keeps per thread and
// never frees, which no code of ours can release.

namespace vantorelle::testing {

// Referencing this keeps the suppressions linked into a test program.
void keep_library_leak_suppressions();

}  // namespace vantorelle::testing
