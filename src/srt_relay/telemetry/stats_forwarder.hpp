#pragma once
// The task that copies one SRT connection's statistics into SrtSocketStats
// once a second.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "srt/socket.hpp"
#include "srt_relay/telemetry/srt_socket_stats.hpp"

namespace vantorelle {

// Every second, samples `source` for `side` and puts the entry under `key`.
// Ends when the socket is closed; the last entry stays in the table. Holds no
// lock while it waits. Stopped early by cancelling it (its timer wait throws
// operation_aborted).
boost::asio::awaitable<void> srt_stats_forwarder(SrtStatsSource source, std::string key, SrtSocketStats table,
                                                 SrtStatsSide side);

}  // namespace vantorelle
