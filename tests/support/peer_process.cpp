/*
 * Starts peer programs with posix_spawnp, their standard input and output on /dev/null and
 * standard error either appended to a file or discarded, and kills and reaps them when the
 * PeerProcess is dropped. running() polls with WNOHANG and records the reaping so later calls and
 * the destructor leave the pid alone. RedialingSrtCaller runs srt-live-transmit again and again on
 * its own thread, each run a fresh PeerProcess, until its stop flag is set. refusals() counts
 * lines in the shared warnings file, and free_udp_port asks the system for an unused loopback
 * port.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vantorelle::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::optional<std::filesystem::path>& errors) {
  std::vector<char*> args;
  // The pointers point into argv, which lives until the constructor returns, after the spawn has
  // copied them.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errors) {
    // O_APPEND lets successive runs writing to one file add to it rather than overwrite; the file
    // is created 0600.
    posix_spawn_file_actions_addopen(&actions, 2, errors->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A peer is a program of its own: it keeps none of this process's
  // sockets (a gateway under test has them open without close-on-exec), so
  // a port the gateway closes is free as it would be on air.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawnp returns the error number instead of setting errno, so rc itself goes to strerror.
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

PeerProcess::~PeerProcess() {
  if (!reaped_) {
    // SIGKILL cannot be caught, and the wait is retried on EINTR so no zombie is left behind.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PeerProcess::running() {
  if (reaped_) return false;
  // WNOHANG returns 0 while the child still runs; once reaped, the pid may be reused, so reaped_
  // stops any later kill or wait on it.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void PeerProcess::interrupt() {
  if (!reaped_) kill(pid_, SIGINT);
}

RedialingSrtCaller::RedialingSrtCaller(const std::string& source, const std::string& target,
                                       std::filesystem::path warnings)
    : warnings_(std::move(warnings)) {
  // The temporary stream truncates and closes at once, so this caller's count starts at zero.
  std::ofstream(warnings_, std::ios::trunc);
  const std::vector<std::string> argv = {"srt-live-transmit", "-q", "-loglevel:warning", "-a:no", source, target};
  thread_ = std::thread([this, argv] {
    while (!stop_) {
      // Destroyed at the end of each pass, which kills a run still going after the stop or the 10
      // second cap.
      PeerProcess call(argv, warnings_);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Paces the runs only; the run's end (or the stop) is what is waited for.
      while (!stop_ && call.running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
}

RedialingSrtCaller::~RedialingSrtCaller() {
  // The thread sees the flag within about 5 ms, and that pass's PeerProcess then kills the run.
  stop_ = true;
  thread_.join();
}

std::size_t RedialingSrtCaller::refusals() const {
  std::ifstream in(warnings_);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("REJECT") != std::string::npos) ++count;
  }
  return count;
}

unsigned short free_udp_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick; the socket closes on return, freeing the port.
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

}  // namespace vantorelle::testing
