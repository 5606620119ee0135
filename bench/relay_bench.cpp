// Slot-push relay benchmark: N feeds on the site groups, each pushed to two
// SRT station listeners on 127.0.0.1, first by the gateway's slot pushes and
// then, in the same run, by one srt-live-transmit process per push. Prints
// the CPU time of each side per feed-minute and, from the listeners, the
// datagrams lost and the MPEG-TS continuity counter errors.
//
//   relay_bench [--feeds N (1-32, default 8)] [--seconds S (default 20)]
//               [--mbps R (per feed, default 5)]
//               [--workers W (the gateway's runtime threads; default one per
//                processor, as the gateway runs)]
//
// The publisher, the listeners and each side's relays run as separate
// processes (this program started again in another role), so that each
// side's CPU time is its relays' alone.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "config/shared_config.hpp"
#include "srt/socket.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/output.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace vantorelle;
using Clock = std::chrono::steady_clock;

// One MPEG-TS packet is 188 bytes, so a datagram of seven packets is 1316 bytes, the usual payload
// for TS over UDP and SRT.
constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kPacketsPerDatagram = 7;
constexpr std::uint16_t kPid = 0x100;
constexpr int kSlots = 2;
// Warm-up runs from the listeners' start to the publisher's start: 500 ms for the listeners alone,
// then the rest with the relays connecting.
constexpr int kWarmUpSeconds = 3;
// The listeners run this long past the publisher's end, so datagrams still in flight through the
// relays are counted.
constexpr int kDrainSeconds = 2;

// Feed f is site and station index_of(f): indices far above those a gateway
// or a test on the same machine would use, so their groups and slot ports
// stay out of the way.
constexpr int kFirstIndex = 101;

// Feed 1 maps to index 101 and feed 32 to index 132.
std::uint32_t index_of(int feed) { return static_cast<std::uint32_t>(kFirstIndex + feed - 1); }

// Builds a Destination with only its index set and asks it for the slot's port. The listeners and
// the srt-live-transmit callers both take their port from here, so the two sides always agree.
std::uint16_t station_port(int feed, int slot) {
  Destination d;
  d.index = index_of(feed);
  return d.slot_port(static_cast<std::uint32_t>(slot));
}

// For example, feed 1 slot 2 gives "push_vmix-101:2". Only the srt-live-transmit side passes it
// explicitly. The listeners record whatever id each caller sends.
std::string stream_id(int feed, int slot) {
  std::string id = "push_vmix-";
  id += std::to_string(index_of(feed));
  id += ':';
  id += std::to_string(slot);
  return id;
}

// ---------------------------------------------------------------------------
// Publisher: seven TS packets per datagram on one PID with a running
// continuity counter; the first packet's payload carries the datagram's
// number, so the listeners can tell lost datagrams from CC errors.

void fill_datagram(std::array<std::uint8_t, kTsPacket * kPacketsPerDatagram>& d, std::uint64_t seq,
                   std::uint8_t& cc) {
  for (std::size_t p = 0; p < kPacketsPerDatagram; ++p) {
    std::uint8_t* packet = d.data() + p * kTsPacket;
    // The sync byte 0x47 is the only header byte the listeners check before reading a packet.
    packet[0] = 0x47;
    // The top three bits of byte 1 (error, payload start, priority) stay zero, and the PID's high
    // five bits go below them.
    packet[1] = static_cast<std::uint8_t>((kPid >> 8) & 0x1F);
    packet[2] = static_cast<std::uint8_t>(kPid & 0xFF);
    packet[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));  // payload only
    // The counter wraps modulo 16 and is passed by reference, so each feed's count runs on
    // unbroken across datagrams.
    cc = static_cast<std::uint8_t>((cc + 1) & 0x0F);
    std::memset(packet + 4, 0xA5, kTsPacket - 4);
    // The datagram number overwrites the first eight filler bytes in the host's byte order. The
    // listener reads it back with memcpy on the same machine.
    if (p == 0) std::memcpy(packet + 4, &seq, sizeof seq);
  }
}

// Publisher role. Its stdout is redirected to a file, and the one number it prints there is the
// count of rounds sent.
int run_publisher(int feeds, int seconds, double mbps) {
  asio::io_context io;
  auto sender = create_multicast_sender(io.get_executor());
  if (!sender) {
    std::fprintf(stderr, "publisher: %s\n", sender.error().message().c_str());
    return 1;
  }
  // Blocking sends make each round finish before the pacing sleep.
  sender->non_blocking(false);
  // At 5 Mbit/s: 625000 bytes/s / 1316 ≈ 474.9 datagrams per second per feed, so the interval is
  // about 2.1 ms.
  const double per_second = mbps * 1e6 / 8.0 / static_cast<double>(kTsPacket * kPacketsPerDatagram);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
  std::vector<std::uint8_t> cc(static_cast<std::size_t>(feeds), 0);
  std::array<std::uint8_t, kTsPacket * kPacketsPerDatagram> datagram{};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  // The deadline advances by a fixed step from the start rather than from each wake-up, so
  // lateness does not accumulate. When the loop falls behind, sleep_until returns at once and it
  // catches up.
  auto next = Clock::now();
  std::uint64_t seq = 0;
  // Each round sends one datagram, with the same number, to every feed's group. The final seq is
  // therefore the number of datagrams each feed was offered.
  for (; Clock::now() < end; ++seq) {
    for (int f = 1; f <= feeds; ++f) {
      fill_datagram(datagram, seq, cc[static_cast<std::size_t>(f - 1)]);
      // Send errors are not counted. A datagram that fails still advances seq and so shows up as
      // missing.
      boost::system::error_code ignored;
      sender->send_to(asio::buffer(datagram), MulticastGroup::site(index_of(f)).endpoint(), 0,
                      ignored);
    }
    next += interval;
    std::this_thread::sleep_until(next);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(seq));
  return 0;
}

// ---------------------------------------------------------------------------
// Listeners: one per push; counts datagrams, gaps in their numbers and
// continuity counter errors.

struct PushCounts {
  // Counted per datagram, not per TS packet.
  std::uint64_t received = 0;
  std::uint64_t gap_lost = 0;
  std::uint64_t cc_errors = 0;
  // One per accepted connection; anything above one is reported as reconnects.
  std::uint64_t connections = 0;
  std::string stream_id;
};

// Accepts callers on one station port forever. Per connection it resets the last number and
// counter, so a reconnect does not count the gap across the break as loss.
asio::awaitable<void> listen_one(std::uint16_t port, std::shared_ptr<PushCounts> counts, std::shared_ptr<std::mutex> mu) {
  auto ex = co_await asio::this_coro::executor;
  const SrtSettings settings;
  auto listener = SrtListener::open(ex, SrtEndpoint(asio::ip::address_v4::loopback(), port), settings);
  if (!listener) {
    std::fprintf(stderr, "listener %u: %s\n", port, listener.error().message().c_str());
    co_return;
  }
  std::array<std::byte, 2048> buffer{};
  for (;;) {
    auto socket = co_await listener->async_accept(asio::use_awaitable);
    {
      // One mutex is shared by every listener, because the runtime has two threads and
      // run_listeners reads all counts at the end.
      std::lock_guard lock(*mu);
      ++counts->connections;
      counts->stream_id = socket.stream_id().value_or("");
    }
    std::optional<std::uint64_t> last_seq;
    int last_cc = -1;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive(buffer, asio::as_tuple(asio::use_awaitable));
      // Any receive error ends this connection, and the loop goes back to accept the next caller.
      if (ec) break;
      std::lock_guard lock(*mu);
      ++counts->received;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
      // Walks whole 188-byte packets only. A trailing partial packet is ignored.
      for (std::size_t off = 0; off + kTsPacket <= n; off += kTsPacket) {
        const std::uint8_t* packet = bytes + off;
        // A packet without the sync byte is skipped and leaves last_cc unchanged.
        if (packet[0] != 0x47) continue;
        const int cc = packet[3] & 0x0F;
        // After a counter of 15 the next packet must carry 0. Anything else is one error.
        if (last_cc >= 0 && cc != ((last_cc + 1) & 0x0F)) ++counts->cc_errors;
        last_cc = cc;
        if (off == 0) {
          std::uint64_t seq = 0;
          std::memcpy(&seq, packet + 4, sizeof seq);
          // Only forward jumps count as loss. With last 10 and seq 13, two datagrams are added. An
          // equal or lower number adds nothing.
          if (last_seq && seq > *last_seq + 1) counts->gap_lost += seq - *last_seq - 1;
          last_seq = seq;
        }
      }
    }
  }
}

int run_listeners(int feeds, int seconds) {
  // Listener role, on a runtime of two threads.
  Runtime runtime(2);
  auto mu = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<PushCounts>> counts;
  std::vector<TaskHandle> tasks;
  for (int f = 1; f <= feeds; ++f) {
    // Spawned feed by feed and then slot by slot, which is also the order of the printed lines.
    for (int k = 1; k <= kSlots; ++k) {
      counts.push_back(std::make_shared<PushCounts>());
      auto body = listen_one(station_port(f, k), counts.back(), mu);
      tasks.push_back(spawn_task(runtime.executor(), "listener", std::move(body)));
    }
  }
  // The listeners run for the whole window, then the counts are read under the shared lock.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::lock_guard lock(*mu);
  for (const auto& c : counts) {
    // Prints one line per push: id, received, gap_lost, cc_errors, connections. "-" stands in for
    // an empty id so that the whitespace-separated read in run_side keeps its columns aligned.
    std::printf("%s %llu %llu %llu %llu\n", c->stream_id.empty() ? "-" : c->stream_id.c_str(),
                static_cast<unsigned long long>(c->received), static_cast<unsigned long long>(c->gap_lost),
                static_cast<unsigned long long>(c->cc_errors), static_cast<unsigned long long>(c->connections));
  }
  // _Exit skips stdio's flush, so the output file is flushed here first.
  std::fflush(stdout);
  std::_Exit(0);  // the relays still call; nothing to tidy up
}

// ---------------------------------------------------------------------------
// The gateway's side: the slot pushes of N stations, slot 1 and 2 of station
// i routed to site i. Runs until killed.

int run_gateway_relays(int feeds, unsigned workers) {
  ignore_sigpipe();
  // Builds the matrix in memory. Each feed gets a site and a station with the same index, and both
  // of the station's slots are routed to that site.
  MatrixState state;
  for (int f = 1; f <= feeds; ++f) {
    Source site;
    site.id = "site-" + std::to_string(index_of(f));
    site.index = index_of(f);
    state.remote_sites.emplace(site.id, site);
    Destination station;
    station.id = "vmix-" + std::to_string(index_of(f));
    station.index = index_of(f);
    station.host = asio::ip::address_v4::loopback();
    state.stations.push_back(station);
    for (int k = 1; k <= kSlots; ++k) {
      // Routes are keyed by station id and slot number, 1 to kSlots.
      state.routes[DestinationId{station.id, static_cast<std::uint32_t>(k)}] = FeedSource::source(site.id);
    }
  }
  auto config = std::make_shared<SharedConfig>(state);
  Runtime runtime(workers);
  RelayContext context;
  context.config = config;
  std::vector<TaskHandle> tasks;
  for (const auto& station : state.stations) {
    for (int k = 1; k <= kSlots; ++k) {
      auto inputs = slot_push_inputs(station, static_cast<std::uint32_t>(k), context);
      // The key is taken from inputs.slot before inputs is moved into the task.
      auto key = slot_push_key(inputs.slot);
      auto body = slot_push_task(std::move(inputs));
      tasks.push_back(spawn_task(runtime.executor(), std::move(key), std::move(body)));
    }
  }
  // The task handles must outlive the tasks, so the process idles here until run_side kills it
  // with SIGKILL.
  for (;;) pause();
}

// ---------------------------------------------------------------------------
// Orchestration.

struct Child {
  pid_t pid = -1;
  std::filesystem::path output;
};

// Copies argv because posix_spawnp needs non-const char pointers. stdin reads /dev/null, stdout
// goes to the file or /dev/null, and stderr stays inherited so errors still show. posix_spawnp
// searches PATH, which is how srt-live-transmit is found. Any spawn failure ends the whole
// benchmark.
Child start(const std::vector<std::string>& argv, const std::filesystem::path& output = {}) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  Child child;
  child.output = output;
  const int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
    std::exit(1);
  }
  return child;
}

// Waits for the child (killing it first when asked); its CPU seconds.
double finish(const Child& child, bool kill_it) {
  // The relays never exit on their own, so they are killed. The publisher and listeners exit by
  // themselves.
  if (kill_it) ::kill(child.pid, SIGKILL);
  int status = 0;
  rusage usage{};
  // wait4 is retried on EINTR and returns the reaped child's resource usage.
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // User plus system time, for example 1.5 s user and 0.25 s system give 1.75.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SideResult {
  std::string name;
  double cpu_seconds = 0;
  std::uint64_t published = 0;
  // Datagrams published per feed times the number of pushes.
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  std::uint64_t gap_lost = 0;
  std::uint64_t cc_errors = 0;
  std::uint64_t reconnects = 0;
  int pushes_seen = 0;
};

// Runs one side in a fixed order: listeners, a 500 ms pause, relays, the rest of the warm-up, then
// the publisher. It waits for the publisher, then for the listeners to end their window, and only
// then kills the relays and sums their CPU time.
SideResult run_side(const std::string& name, const std::string& self, int feeds, int seconds, double mbps,
                    unsigned workers, const std::filesystem::path& work, bool gateway) {
  SideResult result;
  result.name = name;
  const auto listen_out = work / (name + "-listeners.txt");
  const auto publish_out = work / (name + "-publisher.txt");
  // The listening window covers warm-up, the run and the drain.
  auto listeners = start({self, "--role", "listen", std::to_string(feeds),
                          std::to_string(kWarmUpSeconds + seconds + kDrainSeconds)},
                         listen_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<Child> relays;
  if (gateway) {
    // One gateway process carries every push.
    relays.push_back(start({self, "--role", "gateway", std::to_string(feeds), std::to_string(workers)}));
  } else {
    for (int f = 1; f <= feeds; ++f) {
      const auto group = MulticastGroup::site(index_of(f));
      for (int k = 1; k <= kSlots; ++k) {
        // One srt-live-transmit per push, reading UDP from the site's group on the loopback
        // adapter and calling the listener port with that push's stream id and a 120 ms latency.
        relays.push_back(start({"srt-live-transmit", "-q", "-loglevel:fatal",
                                "udp://" + group.address.to_string() + ":" + std::to_string(group.port) +
                                    "?adapter=127.0.0.1",
                                "srt://127.0.0.1:" + std::to_string(station_port(f, k)) +
                                    "?streamid=" + stream_id(f, k) + "&latency=120"}));
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds) - std::chrono::milliseconds(500));
  auto publisher = start({self, "--role", "publish", std::to_string(feeds), std::to_string(seconds),
                          std::to_string(mbps)},
                         publish_out);
  finish(publisher, false);
  finish(listeners, false);
  for (const auto& r : relays) result.cpu_seconds += finish(r, true);

  // The publisher's file holds a single number: rounds sent.
  std::ifstream(publish_out) >> result.published;
  std::ifstream in(listen_out);
  std::string id;
  std::uint64_t received = 0, lost = 0, cc = 0, connections = 0;
  // Reading stops at the first line that does not parse as five fields.
  while (in >> id >> received >> lost >> cc >> connections) {
    result.received += received;
    result.gap_lost += lost;
    result.cc_errors += cc;
    // A push with no accepted connection adds no reconnects and is not counted as seen.
    if (connections > 0) {
      ++result.pushes_seen;
      result.reconnects += connections - 1;
    }
  }
  // For example, 8 feeds, 2 slots and 9500 published give 152000 expected.
  result.expected = result.published * static_cast<std::uint64_t>(feeds * kSlots);
  return result;
}

int run_bench(const std::string& self, int feeds, int seconds, double mbps, unsigned workers) {
  // mkdtemp replaces the XXXXXX in place, so it is given the string's own buffer.
  std::string folder = (std::filesystem::temp_directory_path() / "vantorelle-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path work(folder);
  // The gateway's relays log into a data folder of their own.
  ::setenv("ProgramData", folder.c_str(), 1);

  std::printf("relay benchmark: %d feeds x %d slot pushes, %.1f Mbit/s per feed, %d s per side\n", feeds, kSlots,
              mbps, seconds);
  if (workers == 0) {
    // Only the printed count is raised to at least 2. workers stays 0 and is passed as 0 to the
    // gateway role.
    std::printf("gateway runtime: one worker per processor (%u), as the gateway runs\n",
                std::max(2u, std::thread::hardware_concurrency()));
  } else {
    std::printf("gateway runtime: %u workers\n", workers);
  }
  std::printf("source: synthetic MPEG-TS (one PID, numbered datagrams) published straight onto the site groups\n"
              "        239.192.100.%d and up; no site ingest is in the path\n\n",
              kFirstIndex);
  std::fflush(stdout);
  std::vector<SideResult> results;
  // The sides run one after the other, never together, since both use the same groups and ports.
  results.push_back(run_side("gateway", self, feeds, seconds, mbps, workers, work, true));
  results.push_back(run_side("srt-live-transmit", self, feeds, seconds, mbps, workers, work, false));

  std::printf("%-18s %8s %14s %10s %10s %9s %9s %6s %7s\n", "side", "CPU s", "CPU s/feed-min", "expected",
              "received", "missing", "seq gaps", "CC err", "pushes");
  for (const auto& r : results) {
    // For example, 8 feeds for 20 s give 2.667 feed-minutes.
    const double feed_minutes = feeds * seconds / 60.0;
    // Clamped at zero so the unsigned subtraction cannot wrap if more arrive than expected.
    const auto missing = r.expected > r.received ? r.expected - r.received : 0;
    std::printf("%-18s %8.2f %14.3f %10llu %10llu %9llu %9llu %6llu %3d/%-3d\n", r.name.c_str(), r.cpu_seconds,
                r.cpu_seconds / feed_minutes, static_cast<unsigned long long>(r.expected),
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(r.gap_lost), static_cast<unsigned long long>(r.cc_errors),
                r.pushes_seen, feeds * kSlots);
    if (r.reconnects > 0) std::printf("  %s: %llu reconnects\n", r.name.c_str(), static_cast<unsigned long long>(r.reconnects));
  }
  std::printf("\nCPU: the relays' processes only (publisher and listeners run apart), warm-up and drain included.\n"
              "missing: datagrams published but never received; seq gaps: of those, lost mid-stream.\n");
  std::error_code ignored;
  // The work folder and the children's output files are removed, and errors are ignored.
  std::filesystem::remove_all(work, ignored);
  return 0;
}

// The whole text must be a base-10 number within [low, high]. "8x" or an empty string is refused,
// and the program exits with status 2.
int parse_int(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) {
    std::fprintf(stderr, "%s must be %d to %d\n", what, low, high);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Children run this same executable in another role, whatever path it was started by.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Role arguments come from run_side, so they are read with atoi and atof without range checks.
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    const std::string role = argv[2];
    if (role == "publish" && argc == 6) return run_publisher(std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    if (role == "listen" && argc == 5) return run_listeners(std::atoi(argv[3]), std::atoi(argv[4]));
    if (role == "gateway" && argc == 5) {
      return run_gateway_relays(std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])));
    }
    std::fprintf(stderr, "unknown role\n");
    return 2;
  }
  int feeds = 8;
  int seconds = 20;
  double mbps = 5.0;
  unsigned workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option needs a value, so a final option without one prints the usage.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: relay_bench [--feeds N] [--seconds S] [--mbps R] [--workers W]\n");
      return 2;
    }
    if (arg == "--feeds") {
      feeds = parse_int(argv[++i], 1, 32, "--feeds");
    } else if (arg == "--seconds") {
      seconds = parse_int(argv[++i], 1, 600, "--seconds");
    } else if (arg == "--workers") {
      workers = static_cast<unsigned>(parse_int(argv[++i], 1, 256, "--workers"));
    } else if (arg == "--mbps") {
      // atof returns 0 for non-numeric text, which the range check then refuses.
      mbps = std::atof(argv[++i]);
      if (!(mbps > 0 && mbps <= 100)) {
        std::fprintf(stderr, "--mbps must be above 0 and at most 100\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: relay_bench [--feeds N] [--seconds S] [--mbps R] [--workers W]\n");
      return 2;
    }
  }
  return run_bench(self, feeds, seconds, mbps, workers);
}
