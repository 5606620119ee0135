#pragma once
// Helpers for tests of the configuration operations: readable errors in
// failure messages, and the check that a refused change left no trace.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "common/expected.hpp"
#include "config/model.hpp"

namespace vantorelle {

inline void PrintTo(const ConfigError& e, std::ostream* os) { *os << e.debug(); }

namespace testing_support {

inline Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// Runs `op` on `state` and checks that it fails with `expected` and that the
// state is exactly what it was before the call.
template <class Op>
void expect_refused(MatrixState& state, Op op, const ConfigError& expected) {
  const MatrixState before = state;
  auto result = op(state);
  ASSERT_FALSE(result.has_value()) << "expected " << expected.debug();
  EXPECT_EQ(result.error(), expected) << result.error().display();
  EXPECT_TRUE(state == before) << "a refused operation changed the state";
}

// Fails the test with the error's text when `result` is an error.
template <class T>
void expect_ok(const Expected<T, ConfigError>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().display();
}

}  // namespace testing_support
}  // namespace vantorelle
