#pragma once
// Bounds a task's waits on a socket without a timer per wait: a ticker on
// the task's own executor fires every period and cancels whatever the task
// is waiting for on the socket it named, so no such wait outlives one
// period. A wait that a tick ends completes with operation_aborted and has
// taken nothing (the task then begins its next turn); the task's own abort
// still reaches the wait as before.
//
// The FFmpeg output bridge waits so for its child's progress reports (two a
// second), so that it still looks at its route every 250 ms: one timer for
// the task's life rather than one armed and cancelled per report.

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

  // Names the socket waited on while it lives.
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

  // While the result lives, a tick cancels the pending operations of
  // `socket`.
  [[nodiscard]] Waiting waiting_on(boost::asio::ip::udp::socket& socket);

 private:
  std::shared_ptr<Waiting::State> state_;
};

}  // namespace vantorelle
