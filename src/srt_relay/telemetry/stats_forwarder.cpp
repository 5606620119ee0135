/*
 * Runs the once-a-second sampling loop and spawns it as a named task whose handle the relay
 * aborts.
 */
#include "srt_relay/telemetry/stats_forwarder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace vantorelle {

boost::asio::awaitable<void> srt_stats_forwarder(SrtStatsSource source, std::string key, SrtSocketStats table,
                                                 SrtStatsSide side) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Deadlines advance by one second from a fixed start, so the time spent sampling and updating
  // does not make the schedule drift. After a late wake, the following waits return at once until
  // the loop catches up.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto entry = source.sample(side);
    if (!entry) co_return;
    table.update(key, *entry);
  }
}

}  // namespace vantorelle

namespace vantorelle {

StatsForwarderTask::StatsForwarderTask(const boost::asio::any_io_executor& executor, const SrtSocket& connection,
                                       const std::string& key, const SrtSocketStats& table, SrtStatsSide side) {
  std::string name = key;
  // For example, key "push_a:1" gives the task name "push_a:1 statistics".
  name += " statistics";
  handle_ = spawn_task(executor, std::move(name), srt_stats_forwarder(connection.stats_source(), key, table, side));
}

}  // namespace vantorelle
