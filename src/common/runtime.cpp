#include "common/runtime.hpp"

#include "common/task.hpp"
#include "common/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>

namespace vantorelle {

namespace {

constexpr unsigned kDefaultBlockingThreads = 32;

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers == 0 ? default_workers() : workers)),
      work_(std::in_place, io_.get_executor()),
      pool_(blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads) {
  ignore_sigpipe();
  worker_count_ = workers == 0 ? default_workers() : workers;
  workers_.reserve(worker_count_);
  for (unsigned i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      // Named, so that a thread listing (top -H, perf) tells the workers
      // from the blocking pool.
      ::pthread_setname_np(::pthread_self(), "io-worker");
      // Task failures are caught inside the tasks; anything that still gets
      // out of a handler must not take the worker (and the process) down.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          append_log(std::string("panic: ") + e.what());
        } catch (...) {
          append_log("panic: unknown error");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  if (io_.get_executor().running_in_this_thread()) {
    throw std::logic_error("Runtime::shutdown called from a runtime worker");
  }
  shut_down_ = true;
  abort_all_tasks_and_wait(io_, grace);
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_.join();
}

}  // namespace vantorelle
