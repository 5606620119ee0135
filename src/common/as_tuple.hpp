#pragma once
// The completion token of an awaited operation whose error is part of its
// result (`auto [ec, n] = co_await op(..., kTuple)`) rather than thrown:
// the relays and the servers look at every error themselves.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantorelle {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vantorelle
