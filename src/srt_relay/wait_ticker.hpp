#pragma once
// Bounds every wait of a relay task on its fabric receivers without a timer
// per wait: a ticker on the task's own executor fires every period and
// cancels whatever the task is waiting for on the receivers it named, so no
// such wait outlives one period. A wait that a tick ends completes with
// operation_aborted and has taken nothing (the task then begins its next
// turn); the task's own abort still reaches the wait as before.
//
// Racing each wait against a timer costs a timer arm, a cancellation and
// several hand-offs between threads for every datagram; a ticker costs a few
// wake-ups a second whatever the traffic.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

namespace vantorelle {

class WaitTicker {
 public:
  // Starts ticking. `executor` must be the executor of the task that owns the
  // receivers and makes the waits (its strand), so that ticks and waits never
  // run at once.
  WaitTicker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period);
  WaitTicker(const WaitTicker&) = delete;
  WaitTicker& operator=(const WaitTicker&) = delete;
  // Stops ticking; a tick already queued does nothing.
  ~WaitTicker();

  // Names the receivers waited on while it lives.
  class Waiting {
   public:
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting();

    struct State;  // shared by the ticker, its ticks and the waits

   private:
    friend class WaitTicker;
    explicit Waiting(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // While the result lives, a tick cancels the pending operations of these
  // receivers (b may be null).
  [[nodiscard]] Waiting waiting_on(boost::asio::ip::udp::socket& a, boost::asio::ip::udp::socket* b = nullptr);

 private:
  std::shared_ptr<Waiting::State> state_;
};

}  // namespace vantorelle
