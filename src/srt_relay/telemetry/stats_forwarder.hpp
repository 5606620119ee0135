#pragma once
// The task that copies one SRT connection's statistics into SrtSocketStats
// once a second, and the handle every SRT relay runs it by.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/task.hpp"
#include "srt/socket.hpp"
#include "srt_relay/telemetry/srt_socket_stats.hpp"

namespace vantorelle {

// Every second, samples `source` for `side` and puts the entry under `key`.
// Ends when the socket is closed; the last entry stays in the table. Holds no
// lock while it waits. Stopped early by cancelling it (its timer wait throws
// operation_aborted).
boost::asio::awaitable<void> srt_stats_forwarder(SrtStatsSource source, std::string key, SrtSocketStats table,
                                                 SrtStatsSide side);

// The forwarder of one connection as a plain task owned by its relay:
// started when the connection is established, aborted when it ends, and
// also when the relay itself is aborted, so nothing of a relay outlives it.
class StatsForwarderTask {
 public:
  StatsForwarderTask(const boost::asio::any_io_executor& executor, const SrtSocket& connection,
                     const std::string& key, const SrtSocketStats& table, SrtStatsSide side);
  StatsForwarderTask(const StatsForwarderTask&) = delete;
  StatsForwarderTask& operator=(const StatsForwarderTask&) = delete;
  ~StatsForwarderTask() { handle_.abort(); }

  void abort() const { handle_.abort(); }

 private:
  TaskHandle handle_;
};

}  // namespace vantorelle
