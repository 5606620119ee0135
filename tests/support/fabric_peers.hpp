#pragma once
// Peers on the loopback fabric and station side for relay tests: a publisher
// of numbered datagrams on a group, a collector of what a group or a UDP port
// receives, and an SRT station listener that records who calls and what it
// is sent (and can send a feed of its own back).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/task.hpp"
#include "srt/socket.hpp"
#include "srt_relay/multicast.hpp"

namespace vantorelle::testing {

using SteadyTime = std::chrono::steady_clock::time_point;

// How late an SRT relay under test may read a message before it drops it as
// of no use (RelayTimings::read_late_after), for tests that count every
// message: on a machine saturated many times over its cores (seen under
// ThreadSanitizer beside a busy loop per core) the library's threads and the
// relay's are held up for seconds now and then, which the product rightly
// counts as falling behind. The drop itself is tested on the forward
// (srt/forward_test.cpp).
inline constexpr std::chrono::milliseconds kPatientLateRead{60000};

// A 1316-byte datagram that says which feed it belongs to and its number:
// "<tag> <seq>;" followed by filler.
std::string tagged_datagram(const std::string& tag, int seq);

struct Tagged {
  std::string tag;  // "?" for a datagram that tagged_datagram did not make
  int seq = -1;
};
// The tag and number of a datagram made by tagged_datagram, else none.
// Cheap enough to run on every datagram received.
std::optional<Tagged> parse_tagged(std::string_view datagram);
// The same, with the "?" tag for others.
Tagged tag_of(std::string_view datagram);

// Publishes numbered datagrams of one tag on a group from a thread of its
// own, with the outgoing interface 127.0.0.1, until destroyed.
class FabricPublisher {
 public:
  FabricPublisher(MulticastGroup group, std::string tag,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(5));
  FabricPublisher(const FabricPublisher&) = delete;
  FabricPublisher& operator=(const FabricPublisher&) = delete;
  ~FabricPublisher();

  // Datagrams sent so far.
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

struct Datagram {
  std::string bytes;
  Tagged tag;
  boost::asio::ip::udp::endpoint from;
  // When the collector read it.
  SteadyTime at;
  // When the kernel queued it for the collector, which on loopback is when
  // it was sent: unlike `at`, not moved by the collector's own thread being
  // held up on a busy machine.
  SteadyTime queued;
};

// What arrived, without the bytes: cheap to copy while polling.
struct Arrival {
  Tagged tag;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
  SteadyTime at;
  SteadyTime queued;
};

// The longest time between two datagrams queued one after the other, of
// those queued from `since` on (the one before `since` included, so a
// stream that stops at `since` counts from its last datagram); zero with
// fewer than two.
std::chrono::nanoseconds longest_gap(const std::vector<Arrival>& arrivals, SteadyTime since);

// Collects every datagram a socket receives, from a thread of its own.
class DatagramCollector {
 public:
  // Joined to a group on 127.0.0.1.
  static std::unique_ptr<DatagramCollector> join(const MulticastGroup& group);
  // Bound to 127.0.0.1 with a port of the system's choice.
  static std::unique_ptr<DatagramCollector> bind_loopback();

  DatagramCollector(const DatagramCollector&) = delete;
  DatagramCollector& operator=(const DatagramCollector&) = delete;
  ~DatagramCollector();

  std::uint16_t port() const { return port_; }
  std::vector<Datagram> received() const;
  // The first `at_most` bytes of what was received, datagrams end to end:
  // a check of a long stream copies no more than it compares.
  std::string joined(std::size_t at_most) const;
  std::vector<Arrival> arrivals() const;
  std::size_t count() const;

 private:
  explicit DatagramCollector(int fd);

  int fd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct StationMessage {
  int connection = 0;  // 1 for the first accepted connection, ...
  Tagged tag;
  std::size_t size = 0;
  SteadyTime at;
};

// An SRT listener standing in for a station. It accepts one caller at a time
// and records every message it receives (its tag, size and time; the bytes
// too when asked to capture them); with a feed tag it also sends numbered
// datagrams of that tag to its caller every few milliseconds.
class StationListener {
 public:
  // Throws when the port cannot be bound.
  StationListener(boost::asio::any_io_executor executor, std::uint16_t port, SrtSettings settings,
                  std::optional<std::string> feed_tag = std::nullopt, bool capture = false);
  StationListener(const StationListener&) = delete;
  StationListener& operator=(const StationListener&) = delete;
  // Stops listening and closes the connection, and waits for that.
  ~StationListener();

  std::uint16_t port() const { return port_; }
  // The stream id of every call the listener saw (accepted or not).
  std::vector<std::optional<std::string>> calls() const;
  int accepted() const { return accepted_.load(); }
  bool connected() const { return connected_.load(); }
  std::vector<StationMessage> messages() const;
  std::size_t message_count() const;
  // Every byte received, messages end to end (when capturing).
  std::string captured() const;
  // The first `at_most` of them.
  std::string captured(std::size_t at_most) const;
  // When the current connection ended, seen from the station.
  std::optional<SteadyTime> last_end() const;

  // Closes the current connection from the station's side.
  void close_connection() { close_requested_.store(true); }

 private:
  struct Shared;
  std::uint16_t port_;
  std::shared_ptr<Shared> shared_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> close_requested_{false};
  TaskHandle task_;

  boost::asio::awaitable<void> serve(SrtListener listener, std::optional<std::string> feed_tag, bool capture);
};

// The CPU time this process has used so far, every thread together.
std::chrono::duration<double> process_cpu_time();

}  // namespace vantorelle::testing
