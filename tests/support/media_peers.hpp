#pragma once
// Helpers for tests that run real FFmpeg: the children of this test process
// as /proc shows them, a command run to its end with its output kept
// (ffprobe), listening ports, and a capture of one loopback group.
//
// Relay children always start with "-hide_banner"; peers started by tests
// never do, so the two are told apart by their first argument.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "srt_relay/multicast.hpp"

namespace vantorelle::testing {

struct ChildInfo {
  pid_t pid = -1;
  std::vector<std::string> argv;
};

// The live (not yet exited) children of this process.
std::vector<ChildInfo> live_children();
// Those whose first argument is "-hide_banner": the relays' FFmpeg children.
std::vector<ChildInfo> relay_ffmpeg_children();
// The relays' FFmpeg children that read `group`.
std::vector<ChildInfo> children_reading(const MulticastGroup& group);

struct CommandResult {
  int exit_code = -1;  // -1 when killed (time-out) or not started
  std::string out;     // standard output
};
// Runs argv (argv[0] looked up on PATH) with stdin and stderr on /dev/null,
// keeping its standard output; killed after `limit`.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::seconds limit = std::chrono::seconds(30));

// ffprobe's "codec_name=...|codec_type=...|width=...|height=...|pix_fmt=...|r_frame_rate=..." lines
// (one per stream, compact form) of a file, or "" when it reads nothing.
std::string probe_streams(const std::filesystem::path& file);

// Whether something listens on TCP port / has UDP port bound (any address).
bool tcp_listening(unsigned short port);
bool udp_bound(unsigned short port);

// The local UDP ports of the sockets a process holds (from /proc).
std::vector<unsigned short> udp_ports_of(pid_t pid);

// How the scheduler weighs one thread: its policy (SCHED_OTHER, SCHED_IDLE,
// ...) and its nice value.
struct ThreadPriority {
  int policy = -1;
  int nice = 0;
  bool operator==(const ThreadPriority&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ThreadPriority& p);
// This thread's own.
ThreadPriority own_priority();
// Every thread of a process, as /proc lists them (a thread that ends
// meanwhile is left out).
std::vector<ThreadPriority> thread_priorities(pid_t pid);

// A TCP port that was free a moment ago.
unsigned short free_tcp_port();

// Writes a single-colour PNG of the given size with FFmpeg.
void write_png(const std::filesystem::path& file, int width, int height, const std::string& colour);

// Joins a group on 127.0.0.1 and keeps every datagram, with the port it was
// sent from, in a thread of its own until destroyed. Choosing the sender's
// port keeps a capture clean of anything else that happens to publish on the
// group while the test runs.
class GroupCapture {
 public:
  explicit GroupCapture(const MulticastGroup& group);
  ~GroupCapture();
  GroupCapture(const GroupCapture&) = delete;
  GroupCapture& operator=(const GroupCapture&) = delete;

  // Sender ports to keep; empty keeps everything.
  using Senders = std::vector<unsigned short>;

  std::size_t count(const Senders& from = {}) const;
  // Every sender port heard so far, once each, in the order first heard.
  Senders senders() const;
  std::size_t bytes(const Senders& from = {}) const;
  std::vector<std::string> datagrams(const Senders& from = {}) const;
  // The datagrams, concatenated, into a file (an MPEG-TS capture).
  void save(const std::filesystem::path& file, const Senders& from = {}) const;

 private:
  struct Datagram {
    unsigned short from;
    std::string bytes;
  };

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  mutable std::mutex mutex_;
  std::vector<Datagram> datagrams_;
  std::jthread thread_;
};

}  // namespace vantorelle::testing
