// Whole-path relay benchmark: the gateway beside srt-live-transmit, both
// carrying the same traffic over the same topology, back to back in one run:
//
//   SRT caller (publisher) -> site ingest (SRT listener) -> loopback group
//     -> two slot pushes per feed (SRT callers) -> station SRT listeners
//
// The gateway side runs the real binary with a scratch data folder and
// configures it through its JSON API only. The srt-live-transmit side builds
// the same path from one srt-live-transmit per hop. For each number of feeds
// N it prints one table: CPU per feed-minute of each side's relays, what the
// station listeners lost, MPEG-TS continuity errors, end-to-end latency and
// memory; for the gateway also its idle memory, GET /api/state times while
// relaying and how long a route switch takes to reach the station.
//
// The gateway listens on the fixed port 8080, so run this in a network
// namespace of its own: bench/path_bench.sh does that (and builds first).
//
//   path_bench [--feeds 8,32,64,128] [--seconds S] [--mbps R] [--latency L]
//              [--pin | --cpus 0,1] [--gateway PATH] [--sides gateway,nothumbs,slt,harness]
//              [--switches K] [--state-seconds T] [--warmup W] [--idle-seconds I] [--real-ffmpeg]
//              [--media] [--rounds K] [--also-gateway LABEL=PATH] [--keep]
//
// As a user with many feeds runs it: --real-ffmpeg runs the gateway's own
// FFmpeg children (thumbnails, slate) instead of a stand-in, --media makes
// the feeds carry 720p H.264 and AAC that those thumbnails decode, and the
// side "nothumbs" runs the same gateway again with a stand-in that only
// waits in place of each thumbnail FFmpeg: what the thumbnails cost the
// relays. --rounds repeats the sides, in alternating order, so that they
// meet the same load on a shared machine. --also-gateway adds a side that runs
// another build of the gateway (an earlier commit's, say) the same way, so
// that two builds are compared in one run under the same load.
//
// Publisher, station listeners and each side's relays are separate processes
// (this program started again in another role), so that each side's CPU
// time is its relays' alone. Pinned (--pin: the first two cores the bench
// may use, or --cpus), the relays under test run on those cores and the
// harness on the others; unpinned, the relays may run anywhere and the
// harness still keeps to the other cores. The side "harness" has no relays:
// the publisher calls the station listeners itself, which shows what the
// harness alone can carry on this machine.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <srt/srt.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ns = std::int64_t;

Ns mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(Ns when) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(when / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(when % 1'000'000'000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// ---------------------------------------------------------------------------
// The bench's messages: 1316 bytes = 7 TS packets on the feed's own PID with
// a running continuity counter. The first packet's payload carries a marker,
// the feed number, the message number and the send time (CLOCK_MONOTONIC,
// the same clock in every process of the machine). Anything else reaching a
// station listener (the gateway's slate, say) is counted apart.

constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kPacketsPerMessage = 7;
constexpr std::size_t kMessage = kTsPacket * kPacketsPerMessage;
constexpr std::uint16_t kFirstPid = 0x100;
constexpr std::uint32_t kMarker = 0x56504231;  // "VPB1"

struct Stamp {
  std::uint32_t marker = 0;
  std::uint32_t feed = 0;
  std::uint64_t seq = 0;
  Ns sent_ns = 0;
};

std::uint16_t pid_of(std::uint32_t feed) { return static_cast<std::uint16_t>(kFirstPid + feed); }

// Fills `m` for message `seq` of `feed`, starting at continuity counter `cc`;
// returns the counter that follows the message.
std::uint8_t fill_message(std::uint8_t* m, std::uint32_t feed, std::uint64_t seq, std::uint8_t cc, Ns sent_ns) {
  const std::uint16_t pid = pid_of(feed);
  for (std::size_t p = 0; p < kPacketsPerMessage; ++p) {
    std::uint8_t* packet = m + p * kTsPacket;
    packet[0] = 0x47;
    packet[1] = static_cast<std::uint8_t>((pid >> 8) & 0x1F);
    packet[2] = static_cast<std::uint8_t>(pid & 0xFF);
    packet[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));  // payload only
    cc = static_cast<std::uint8_t>((cc + 1) & 0x0F);
    std::memset(packet + 4, 0xFF, kTsPacket - 4);
    if (p == 0) {
      const Stamp stamp{kMarker, feed, seq, sent_ns};
      std::memcpy(packet + 4, &stamp, sizeof stamp);
    }
  }
  return cc;
}

// With --media, a message is the stamp packet alone on the feed's PID
// followed by the next packets of the media file (see MediaLoop).
std::uint8_t fill_media_message(std::uint8_t* m, std::uint32_t feed, std::uint64_t seq, std::uint8_t cc, Ns sent_ns,
                                const std::uint8_t* media) {
  const std::uint16_t pid = pid_of(feed);
  m[0] = 0x47;
  m[1] = static_cast<std::uint8_t>((pid >> 8) & 0x1F);
  m[2] = static_cast<std::uint8_t>(pid & 0xFF);
  m[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));
  std::memset(m + 4, 0xFF, kTsPacket - 4);
  const Stamp stamp{kMarker, feed, seq, sent_ns};
  std::memcpy(m + 4, &stamp, sizeof stamp);
  std::memcpy(m + kTsPacket, media, kMessage - kTsPacket);
  return static_cast<std::uint8_t>((cc + 1) & 0x0F);
}

std::optional<Stamp> read_stamp(const std::uint8_t* m, std::size_t n) {
  if (n != kMessage || m[0] != 0x47) return std::nullopt;
  Stamp stamp;
  std::memcpy(&stamp, m + 4, sizeof stamp);
  if (stamp.marker != kMarker) return std::nullopt;
  const std::uint16_t pid = static_cast<std::uint16_t>(((m[1] & 0x1F) << 8) | m[2]);
  if (pid != pid_of(stamp.feed)) return std::nullopt;
  return stamp;
}

// ---------------------------------------------------------------------------
// Role processes read commands from stdin, one a line, and answer on stdout;
// an answer of several lines ends with "end". EOF on stdin means quit.

class CommandQueue {
 public:
  void start() {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) push(line);
      push("quit");
    }).detach();
  }
  std::optional<std::string> pop() {
    std::lock_guard lock(mu_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool quit_seen() const { return quit_.load(); }

 private:
  void push(std::string line) {
    if (line == "quit") quit_ = true;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::deque<std::string> lines_;
  std::atomic<bool> quit_{false};
};

void srt_quiet_startup() {
  srt_startup();
  srt_setloglevel(LOG_CRIT);
}

bool set_int(SRTSOCKET s, SRT_SOCKOPT opt, int value) { return srt_setsockflag(s, opt, &value, sizeof value) == 0; }
bool set_bool(SRTSOCKET s, SRT_SOCKOPT opt, bool value) { return srt_setsockflag(s, opt, &value, sizeof value) == 0; }

sockaddr_in ipv4(std::uint32_t host_order_addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host_order_addr);
  return sa;
}

// ---------------------------------------------------------------------------
// Publisher role: one SRT caller per target, paced evenly (feed f sends at
// offset (f-1)/N of the interval), non-blocking sends. With --media each feed
// carries the media file over and over, from a point of its own in it. A send the library
// refuses is counted and its message number not used, so the listeners'
// losses are the relays' alone. A connection that breaks is called again
// (as an encoder would) while the others go on; its numbering goes on, so
// what it missed shows as lost. All callers of a process share one local
// port, hence one libsrt multiplexer (one sending and one receiving thread)
// instead of a pair per caller: the harness must stay light.
//
//   --role publish --latency L --mbps R --total N --targets feed:port,... [--media FILE]
// Commands: "window T0 T1" (CLOCK_MONOTONIC ns: count the messages sent in
// it), quit.

constexpr Ns kPublishTick = 250'000;

struct PublishedFeed {
  std::uint32_t feed = 0;
  std::uint16_t port = 0;
  SRTSOCKET sock = SRT_INVALID_SOCK;
  bool live = false;
  Ns retry_at = 0;
  std::uint64_t seq = 0;
  std::uint8_t cc = 0;
  std::size_t media_at = 0;  // the next media packet
  std::uint64_t sent = 0;
  // The send time of every message that went out: the window may become
  // known only after it has begun (a starved process), and is counted at
  // the end.
  std::vector<Ns> sent_at;
  std::uint64_t refused = 0;
  std::uint64_t reconnects = 0;
  Ns offset = 0;
};

// A caller on the shared local port (0: any, then remembered), latency set.
SRTSOCKET new_caller(int latency, std::uint16_t& local_port) {
  const SRTSOCKET s = srt_create_socket();
  set_int(s, SRTO_LATENCY, latency);
  set_int(s, SRTO_CONNTIMEO, 3000);
  set_bool(s, SRTO_REUSEADDR, true);
  const sockaddr_in local = ipv4(INADDR_ANY, local_port);
  if (srt_bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SRT_ERROR) {
    throw std::runtime_error("cannot bind the local port " + std::to_string(local_port) + ": " +
                             srt_getlasterror_str());
  }
  if (local_port == 0) {
    sockaddr_in bound{};
    int len = sizeof bound;
    srt_getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    local_port = ntohs(bound.sin_port);
  }
  return s;
}

int run_publisher(int latency, double mbps, int total, const std::string& targets, const std::string& media_file) {
  srt_quiet_startup();
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  // The media file, cut to whole messages' worth of packets, so that no
  // message wraps round its end.
  constexpr std::size_t kMediaPerMessage = kPacketsPerMessage - 1;
  std::vector<std::uint8_t> media;
  std::size_t media_packets = 0;
  if (!media_file.empty()) {
    std::ifstream in(media_file, std::ios::binary);
    media.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    media_packets = media.size() / kTsPacket / kMediaPerMessage * kMediaPerMessage;
    if (media_packets == 0) throw std::runtime_error("no MPEG-TS packets in " + media_file);
    media.resize(media_packets * kTsPacket);
  }
  std::vector<PublishedFeed> feeds;
  for (const auto& t : split(targets, ',')) {
    const auto colon = t.find(':');
    PublishedFeed f;
    f.feed = static_cast<std::uint32_t>(std::stoul(t.substr(0, colon)));
    f.port = static_cast<std::uint16_t>(std::stoul(t.substr(colon + 1)));
    // Feeds spread over the file, so their key frames do not all come at
    // once.
    if (media_packets > 0) {
      f.media_at = (media_packets / kMediaPerMessage) * (f.feed - 1) / static_cast<std::size_t>(std::max(total, 1)) *
                   kMediaPerMessage;
    }
    feeds.push_back(f);
  }
  std::uint16_t local_port = 0;
  // Calls without waiting for the answer: the pacing of the others goes on
  // (and a slow peer does not hold up the calls to the rest).
  auto call = [&](PublishedFeed& f, Ns now) {
    if (f.sock != SRT_INVALID_SOCK) srt_close(f.sock);
    f.live = false;
    f.sock = new_caller(latency, local_port);
    set_bool(f.sock, SRTO_RCVSYN, false);
    set_bool(f.sock, SRTO_SNDSYN, false);
    const sockaddr_in sa = ipv4(INADDR_LOOPBACK, f.port);
    srt_connect(f.sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    f.retry_at = now + 4'000'000'000;
  };
  // Whether the feed can send now; calls again when its call failed or took
  // too long.
  auto ready = [&](PublishedFeed& f, Ns now) {
    if (f.live) return true;
    const SRT_SOCKSTATUS state = srt_getsockstate(f.sock);
    if (state == SRTS_CONNECTED) {
      f.live = true;
      return true;
    }
    if (state != SRTS_CONNECTING || now >= f.retry_at) {
      call(f, now);
      ++f.reconnects;
    }
    return false;
  };

  for (auto& f : feeds) call(f, mono_ns());
  const Ns deadline = mono_ns() + 30'000'000'000;
  std::size_t connected = 0;
  for (;;) {
    connected = 0;
    for (auto& f : feeds) connected += ready(f, mono_ns()) ? 1 : 0;
    if (connected == feeds.size() || mono_ns() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (connected == 0) {
    std::printf("error: no connection to any of the %zu ingests within 30 s\n", feeds.size());
    std::fflush(stdout);
    return 1;
  }
  // The calls made so far are the first ones, not reconnections. Those
  // still calling go on calling while the rest send.
  for (auto& f : feeds) f.reconnects = 0;
  std::printf("connected %zu of %zu\n", connected, feeds.size());
  std::fflush(stdout);

  CommandQueue commands;
  commands.start();
  Ns window_from = INT64_MAX;
  Ns window_to = INT64_MAX;
  const Ns interval = static_cast<Ns>(std::llround(static_cast<double>(kMessage) * 8.0 / (mbps * 1e6) * 1e9));
  for (auto& f : feeds) f.offset = interval * static_cast<Ns>(f.feed - 1) / total;
  std::sort(feeds.begin(), feeds.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::array<std::uint8_t, kMessage> message{};
  const Ns t0 = mono_ns() + 10'000'000;
  Ns worst_lag = 0;
  for (std::int64_t k = 0; !commands.quit_seen(); ++k) {
    while (auto command = commands.pop()) {
      long long a = 0, b = 0;
      if (std::sscanf(command->c_str(), "window %lld %lld", &a, &b) == 2) {
        window_from = a;
        window_to = b;
        std::printf("ok\n");
        std::fflush(stdout);
      }
    }
    for (auto& f : feeds) {
      // Each feed keeps its own steady interval; the wake-ups fall on a
      // 0.25 ms grid, so that feeds close in phase go out in one wake-up
      // (a thread wake-up costs far more than a send on some machines).
      const Ns due = t0 + k * interval + f.offset;
      const Ns wake = t0 + (k * interval + f.offset) / kPublishTick * kPublishTick;
      Ns now = mono_ns();
      if (wake > now) {
        sleep_until_ns(wake);
        now = mono_ns();
      }
      worst_lag = std::max(worst_lag, now - due);
      if (!ready(f, now)) {
        // Its message is lost, not skipped: the numbering goes on.
        ++f.seq;
        continue;
      }
      const std::uint8_t next_cc =
          media.empty() ? fill_message(message.data(), f.feed, f.seq, f.cc, now)
                        : fill_media_message(message.data(), f.feed, f.seq, f.cc, now, &media[f.media_at * kTsPacket]);
      if (srt_sendmsg2(f.sock, reinterpret_cast<const char*>(message.data()), static_cast<int>(kMessage), nullptr) ==
          SRT_ERROR) {
        if (srt_getlasterror(nullptr) == SRT_EASYNCSND) {
          ++f.refused;
        } else {
          call(f, now);
          ++f.reconnects;
          ++f.seq;
        }
        continue;
      }
      ++f.seq;
      ++f.sent;
      f.sent_at.push_back(now);
      f.cc = next_cc;
      if (!media.empty()) f.media_at = (f.media_at + kMediaPerMessage) % media_packets;
    }
  }
  for (const auto& f : feeds) {
    const auto in_window =
        std::count_if(f.sent_at.begin(), f.sent_at.end(), [&](Ns t) { return t >= window_from && t < window_to; });
    std::printf("sent %u %u %llu %llu %llu %llu\n", f.feed, f.port, static_cast<unsigned long long>(f.sent),
                static_cast<unsigned long long>(in_window), static_cast<unsigned long long>(f.refused),
                static_cast<unsigned long long>(f.reconnects));
  }
  std::printf("lag_us %lld\nend\n", static_cast<long long>(worst_lag / 1000));
  std::fflush(stdout);
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// Listener role: the station listeners of a share of the slots, all served
// by one thread through one SRT epoll. Counts the messages whose send time
// falls in the window ("window T0 T1"), whenever they arrive; the feed
// changes each listener sees are kept throughout, with their times, for the
// route-switch figures.
//
//   --role receive --latency L --ports host:port:feed,...
// Each listener binds its station's own address: a caller takes only
// answers that come from the address it called.
// Commands: window T0 T1 (also restarts the SRT counters), srt (takes them:
// the window has ended), status, dump, quit.

// Latency bins: 0.1 ms up to 10 s, then 10 ms up to 10 minutes.
constexpr Ns kFineBinNs = 100'000;
constexpr std::size_t kFineBins = 100'000;
constexpr Ns kCoarseBinNs = 10'000'000;
constexpr std::size_t kBins = kFineBins + 59'000;

std::size_t latency_bin(Ns ns) {
  ns = std::max<Ns>(0, ns);
  const Ns fine_end = kFineBinNs * static_cast<Ns>(kFineBins);
  if (ns < fine_end) return static_cast<std::size_t>(ns / kFineBinNs);
  return std::min(kBins, kFineBins + static_cast<std::size_t>((ns - fine_end) / kCoarseBinNs));
}

double bin_middle_ms(std::size_t bin) {
  if (bin < kFineBins) return (static_cast<double>(bin) + 0.5) * static_cast<double>(kFineBinNs) / 1e6;
  return static_cast<double>(kFineBins) * static_cast<double>(kFineBinNs) / 1e6 +
         (static_cast<double>(bin - kFineBins) + 0.5) * static_cast<double>(kCoarseBinNs) / 1e6;
}

constexpr int kReceivePollMs = 5;

struct Slot {
  std::uint32_t host = 0;  // host order
  std::uint16_t port = 0;
  std::uint32_t expected_feed = 0;
  SRTSOCKET listener = SRT_INVALID_SOCK;
  int live_connections = 0;
  std::uint64_t connections_in_window = 0;
  // Messages sent in the window.
  std::uint64_t received = 0;
  std::uint64_t gaps = 0;
  std::uint64_t cc_errors = 0;
  std::uint64_t reordered = 0;
  std::uint64_t misrouted = 0;
  // Anything else (the gateway's slate), whenever it came.
  std::uint64_t foreign = 0;
  Ns last_message_ns = 0;
  std::int64_t current_feed = -1;
  // The last message of the window seen, for the continuity checks.
  bool have_seq = false;
  std::uint64_t last_seq = 0;
  int last_cc = -1;
};

struct FeedChange {
  std::uint16_t port;
  Ns at;
  std::uint32_t feed;
};

int run_receiver(int latency, const std::string& ports) {
  srt_quiet_startup();
  std::vector<Slot> slots;
  for (const auto& t : split(ports, ',')) {
    const auto fields = split(t, ':');
    if (fields.size() != 3) throw std::invalid_argument("--ports: " + t);
    Slot s;
    in_addr addr{};
    if (::inet_pton(AF_INET, fields[0].c_str(), &addr) != 1) throw std::invalid_argument("--ports: " + t);
    s.host = ntohl(addr.s_addr);
    s.port = static_cast<std::uint16_t>(std::stoul(fields[1]));
    s.expected_feed = static_cast<std::uint32_t>(std::stoul(fields[2]));
    slots.push_back(s);
  }
  const int eid = srt_epoll_create();
  std::unordered_map<SRTSOCKET, std::size_t> listener_of;
  std::unordered_map<SRTSOCKET, std::size_t> connection_of;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    s.listener = srt_create_socket();
    set_int(s.listener, SRTO_LATENCY, latency);
    set_bool(s.listener, SRTO_RCVSYN, false);
    const sockaddr_in sa = ipv4(s.host, s.port);
    if (srt_bind(s.listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SRT_ERROR ||
        srt_listen(s.listener, 8) == SRT_ERROR) {
      std::printf("error listener %u: %s\n", s.port, srt_getlasterror_str());
      std::fflush(stdout);
      return 1;
    }
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(eid, s.listener, &events);
    listener_of.emplace(s.listener, i);
  }
  std::printf("listening\n");
  std::fflush(stdout);

  CommandQueue commands;
  commands.start();
  Ns window_from = INT64_MAX;
  Ns window_to = INT64_MAX;
  std::vector<std::uint64_t> histogram(kBins + 1, 0);
  std::vector<FeedChange> changes;
  // libsrt's own receiver counters over the window: packets that came
  // again (retransmitted), that it found missing, and that it gave up on.
  std::int64_t srt_retransmitted = 0, srt_missing = 0, srt_dropped = 0;
  std::array<SRT_EPOLL_EVENT, 256> events{};
  std::array<std::uint8_t, 2048> buffer{};

  auto close_connection = [&](SRTSOCKET sock) {
    const auto it = connection_of.find(sock);
    if (it == connection_of.end()) return;
    --slots[it->second].live_connections;
    srt_epoll_remove_usock(eid, sock);
    srt_close(sock);
    connection_of.erase(it);
  };

  auto take = [&](Slot& s, std::size_t n, Ns delivered) {
    const auto stamp = read_stamp(buffer.data(), n);
    if (!stamp) {
      ++s.foreign;
      return;
    }
    s.last_message_ns = delivered;
    if (static_cast<std::int64_t>(stamp->feed) != s.current_feed) {
      changes.push_back({s.port, delivered, stamp->feed});
      s.current_feed = stamp->feed;
      s.have_seq = false;
      s.last_cc = -1;
    }
    if (stamp->sent_ns < window_from || stamp->sent_ns >= window_to) return;
    ++s.received;
    if (stamp->feed != s.expected_feed) ++s.misrouted;
    ++histogram[latency_bin(delivered - stamp->sent_ns)];
    if (s.have_seq) {
      if (stamp->seq > s.last_seq + 1) {
        ++s.gaps;
      } else if (stamp->seq <= s.last_seq) {
        ++s.reordered;
      }
    }
    if (!s.have_seq || stamp->seq > s.last_seq) s.last_seq = stamp->seq;
    s.have_seq = true;
    // As a TS decoder counts them: a lost message shows here too. Only the
    // feed's own PID: the media a --media feed carries loops.
    for (std::size_t p = 0; p < kPacketsPerMessage; ++p) {
      const std::uint8_t* packet = buffer.data() + p * kTsPacket;
      if ((((packet[1] & 0x1F) << 8) | packet[2]) != pid_of(stamp->feed)) continue;
      const int cc = packet[3] & 0x0F;
      if (s.last_cc >= 0 && cc != ((s.last_cc + 1) & 0x0F)) ++s.cc_errors;
      s.last_cc = cc;
    }
  };

  for (;;) {
    while (auto command = commands.pop()) {
      long long a = 0, b = 0;
      if (*command == "quit") {
        std::fflush(stdout);
        std::_Exit(0);
      }
      if (std::sscanf(command->c_str(), "window %lld %lld", &a, &b) == 2) {
        window_from = a;
        window_to = b;
        SRT_TRACEBSTATS stats{};
        for (const auto& [sock, slot] : connection_of) srt_bstats(sock, &stats, 1);
        // Messages of the window may have come already, uncounted.
        std::printf(mono_ns() >= window_from ? "ok late\n" : "ok\n");
      } else if (*command == "srt") {
        for (const auto& [sock, slot] : connection_of) {
          SRT_TRACEBSTATS stats{};
          if (srt_bstats(sock, &stats, 0) != 0) continue;
          srt_retransmitted += stats.pktRcvRetrans;
          srt_missing += stats.pktRcvLoss;
          srt_dropped += stats.pktRcvDrop;
        }
        std::printf("ok\n");
      } else if (*command == "status") {
        int connected = 0;
        int active = 0;
        const Ns now = mono_ns();
        for (const auto& s : slots) {
          if (s.live_connections > 0) ++connected;
          if (s.current_feed >= 0 && now - s.last_message_ns < 1'000'000'000) ++active;
        }
        std::printf("status %zu %d %d\n", slots.size(), connected, active);
      } else if (*command == "dump") {
        for (const auto& s : slots) {
          std::printf("rx %u %llu %llu %llu %llu %llu %llu %llu\n", s.port, static_cast<unsigned long long>(s.received),
                      static_cast<unsigned long long>(s.gaps), static_cast<unsigned long long>(s.cc_errors),
                      static_cast<unsigned long long>(s.reordered), static_cast<unsigned long long>(s.foreign),
                      static_cast<unsigned long long>(s.misrouted),
                      static_cast<unsigned long long>(s.connections_in_window));
        }
        for (std::size_t b = 0; b < histogram.size(); ++b) {
          if (histogram[b] != 0) std::printf("hist %zu %llu\n", b, static_cast<unsigned long long>(histogram[b]));
        }
        for (const auto& c : changes) std::printf("ev %u %lld %u\n", c.port, static_cast<long long>(c.at), c.feed);
        std::printf("srt %lld %lld %lld\n", static_cast<long long>(srt_retransmitted),
                    static_cast<long long>(srt_missing), static_cast<long long>(srt_dropped));
        std::printf("end\n");
      } else {
        std::printf("unknown command\n");
      }
      std::fflush(stdout);
    }

    // Polled every few milliseconds rather than woken for each message: a
    // thread wake-up can cost more than the message (on a virtual machine
    // far more), and libsrt wakes its delivery thread for each message
    // read, so reading in batches keeps the harness light. The receive time
    // of a message is its delivery time as libsrt reports it, so the polling
    // does not show in the latencies.
    std::this_thread::sleep_for(std::chrono::milliseconds(kReceivePollMs));
    const int n = srt_epoll_uwait(eid, events.data(), static_cast<int>(events.size()), 0);
    for (int e = 0; e < n; ++e) {
      const SRTSOCKET sock = events[static_cast<std::size_t>(e)].fd;
      const int flags = events[static_cast<std::size_t>(e)].events;
      if (const auto l = listener_of.find(sock); l != listener_of.end()) {
        for (;;) {
          sockaddr_storage peer{};
          int peer_len = sizeof peer;
          const SRTSOCKET accepted = srt_accept(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len);
          if (accepted == SRT_INVALID_SOCK) break;
          set_bool(accepted, SRTO_RCVSYN, false);
          const int want = SRT_EPOLL_IN | SRT_EPOLL_ERR;
          srt_epoll_add_usock(eid, accepted, &want);
          connection_of.emplace(accepted, l->second);
          Slot& s = slots[l->second];
          ++s.live_connections;
          const Ns now = mono_ns();
          if (now >= window_from && now < window_to) ++s.connections_in_window;
        }
        continue;
      }
      const auto c = connection_of.find(sock);
      if (c == connection_of.end()) continue;
      Slot& s = slots[c->second];
      bool dead = (flags & SRT_EPOLL_ERR) != 0;
      for (;;) {
        SRT_MSGCTRL control = srt_msgctrl_default;
        const int got =
            srt_recvmsg2(sock, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), &control);
        if (got == SRT_ERROR) {
          if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) dead = true;
          break;
        }
        // The time the station's SRT stack delivers the message (its
        // play time, on CLOCK_MONOTONIC like our stamps), not the time this
        // loop got round to it.
        const Ns delivered = control.srctime > 0 ? static_cast<Ns>(control.srctime) * 1000 : mono_ns();
        take(s, static_cast<std::size_t>(got), delivered);
      }
      if (dead) close_connection(sock);
    }
  }
}

// ---------------------------------------------------------------------------
// Orchestration: child processes.

std::atomic<bool> g_interrupted{false};
// Every child still to be reaped, for the signal handler.
constexpr std::size_t kMaxChildren = 4096;
std::array<std::atomic<pid_t>, kMaxChildren> g_children{};

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

void on_signal(int) {
  g_interrupted = true;
  for (auto& c : g_children) {
    const pid_t pid = c.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

void check_interrupted() {
  if (g_interrupted) throw Interrupted();
}

void nap(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    check_interrupted();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(20)));
  }
  check_interrupted();
}

void remember_child(pid_t pid) {
  for (auto& c : g_children) {
    pid_t empty = 0;
    if (c.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& c : g_children) {
    pid_t p = pid;
    if (c.compare_exchange_strong(p, 0)) return;
  }
}

struct CpuSet {
  std::vector<int> cpus;  // empty: no affinity set
  std::string text() const {
    std::string t;
    for (int c : cpus) t += (t.empty() ? "" : ",") + std::to_string(c);
    return t;
  }
};

struct Proc {
  pid_t pid = -1;
  int in = -1;   // its stdin, when piped
  int out = -1;  // its stdout, when piped
  std::string name;
  std::string pending;
  bool reaped = false;
  int status = -1;  // as waitpid gave it, once reaped
};

struct SpawnOptions {
  CpuSet cpus;
  bool pipes = false;
  fs::path log;  // stderr (and stdout when not piped); /dev/null when empty
  int death_signal = SIGKILL;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unset;
};

Proc spawn(const std::vector<std::string>& argv, const SpawnOptions& options, std::string name) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool dropped = std::find(options.unset.begin(), options.unset.end(), key) != options.unset.end();
    for (const auto& [k, v] : options.env) dropped = dropped || k == key;
    if (!dropped) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : options.cpus.cpus) CPU_SET(c, &mask);
  const std::string log = options.log.empty() ? std::string("/dev/null") : options.log.string();

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (options.pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    if (!options.cpus.cpus.empty()) ::sched_setaffinity(0, sizeof mask, &mask);
    ::prctl(PR_SET_PDEATHSIG, options.death_signal);
    if (::getppid() != parent) ::_exit(1);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(options.pipes ? to_child[0] : null_fd, 0);
    ::dup2(options.pipes ? from_child[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::dprintf(2, "cannot start %s: %s\n", argp[0], std::strerror(errno));
    ::_exit(127);
  }
  remember_child(pid);
  Proc p;
  p.pid = pid;
  p.name = std::move(name);
  if (options.pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    p.in = to_child[1];
    p.out = from_child[0];
  }
  return p;
}

// Waits up to `grace` for the child to end by itself after `sig` (0: none),
// then kills it; reaps it either way.
void stop(Proc& p, int sig, std::chrono::milliseconds grace) {
  if (p.pid <= 0 || p.reaped) return;
  if (sig != 0) ::kill(p.pid, sig);
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(p.pid, SIGKILL);
      while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p.reaped = true;
  forget_child(p.pid);
  if (p.in >= 0) ::close(p.in);
  if (p.out >= 0) ::close(p.out);
  p.in = p.out = -1;
}

bool exited(Proc& p) {
  if (p.reaped) return true;
  int status = 0;
  if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.reaped = true;
    p.status = status;
    forget_child(p.pid);
    return true;
  }
  return false;
}

void send_line(Proc& p, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(p.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error(p.name + " does not take commands any more (did it end?)");
  }
}

// The next line from the child's stdout, or none at the deadline.
std::optional<std::string> read_line(Proc& p, Ns deadline) {
  for (;;) {
    if (const auto nl = p.pending.find('\n'); nl != std::string::npos) {
      std::string line = p.pending.substr(0, nl);
      p.pending.erase(0, nl + 1);
      return line;
    }
    check_interrupted();
    const Ns now = mono_ns();
    if (now >= deadline) return std::nullopt;
    pollfd pfd{p.out, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<Ns>((deadline - now) / 1'000'000 + 1, 50));
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(p.out, chunk, sizeof chunk);
    if (n == 0) throw std::runtime_error(p.name + " ended unexpectedly");
    if (n > 0) p.pending.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string expect_line(Proc& p, const std::string& prefix, std::chrono::seconds timeout) {
  const Ns deadline = mono_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  for (;;) {
    auto line = read_line(p, deadline);
    if (!line)
      throw std::runtime_error(p.name + ": no \"" + prefix + "\" within " + std::to_string(timeout.count()) + " s");
    if (line->rfind("error", 0) == 0) throw std::runtime_error(p.name + ": " + *line);
    if (line->rfind(prefix, 0) == 0) return *line;
  }
}

std::vector<std::string> read_until_end(Proc& p, std::chrono::seconds timeout) {
  const Ns deadline = mono_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  std::vector<std::string> lines;
  for (;;) {
    auto line = read_line(p, deadline);
    if (!line) throw std::runtime_error(p.name + ": answer incomplete after " + std::to_string(timeout.count()) + " s");
    if (*line == "end") return lines;
    lines.push_back(std::move(*line));
  }
}

// A /proc file's text; empty when the process has gone. (Through a stream,
// a process that ends between the open and the read makes the read throw,
// which ended a run on a busy machine.)
std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Children of `parent` from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string text = read_proc_file("/proc/" + std::string(e->d_name) + "/stat");
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

// Whatever our children left behind came to us (we are a subreaper): kill
// and reap every child not in `keep`.
void reap_strays(const std::set<pid_t>& keep) {
  for (pid_t pid : children_of(::getpid())) {
    if (keep.count(pid) != 0) continue;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    forget_child(pid);
  }
}

// ---------------------------------------------------------------------------
// /proc figures.

const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));

struct CpuTimes {
  double own = 0;       // utime + stime, seconds
  double children = 0;  // cutime + cstime (reaped children), seconds
  bool ok = false;
};

CpuTimes cpu_of(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  CpuTimes t;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return t;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field && fields.size() < 15) fields.push_back(field);
  if (fields.size() < 15) return t;
  // fields[0] is field 3 (state): utime 14, stime 15, cutime 16, cstime 17.
  t.own = (std::stod(fields[11]) + std::stod(fields[12])) / kTicks;
  t.children = (std::stod(fields[13]) + std::stod(fields[14])) / kTicks;
  t.ok = true;
  return t;
}

double rss_mb(pid_t pid) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU of a process's children (the gateway's FFmpeg helpers) over a window:
// what the reaped ones used (cutime) plus what the living ones used.
struct ChildCpu {
  double reaped = 0;
  std::map<pid_t, double> living;
};

ChildCpu child_cpu(pid_t parent) {
  ChildCpu c;
  c.reaped = cpu_of(parent).children;
  for (pid_t child : children_of(parent)) {
    const auto t = cpu_of(child);
    if (t.ok) c.living[child] = t.own;
  }
  return c;
}

double child_cpu_between(const ChildCpu& a, const ChildCpu& b) {
  double used = b.reaped - a.reaped;
  for (const auto& [pid, t] : b.living) used += t;
  for (const auto& [pid, t] : a.living) used -= t;
  return std::max(0.0, used);
}

// ---------------------------------------------------------------------------
// HTTP to the gateway's API on 127.0.0.1:8080.

constexpr std::uint16_t kApiPort = 8080;

struct HttpReply {
  int status = 0;
  std::string body;
};

std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

std::optional<HttpReply> http(const std::string& method, const std::string& target, const std::string& body = {},
                              int timeout_ms = 10000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in sa = ipv4(INADDR_LOOPBACK, kApiPort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::atoi(reply.c_str() + 9);
  std::string head = reply.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  r.body = reply.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
  return r;
}

Json api(const std::string& method, const std::string& target, const Json& body = nullptr) {
  check_interrupted();
  const auto reply = http(method, target, body.is_null() ? std::string() : body.dump());
  if (!reply) throw std::runtime_error(method + " " + target + ": no answer from the gateway");
  if (reply->status < 200 || reply->status > 299) {
    throw std::runtime_error(method + " " + target + " " + body.dump() + ": " + std::to_string(reply->status) + " " +
                             reply->body);
  }
  if (reply->body.empty()) return nullptr;
  return Json::parse(reply->body, nullptr, false);
}

// ---------------------------------------------------------------------------
// The run.

struct Options {
  std::vector<int> feeds{8, 32, 64, 128};
  int seconds = 20;
  double mbps = 5.0;
  int latency = 120;
  bool pin = false;
  CpuSet relay_cpus;    // the relays under test when pinned
  CpuSet harness_cpus;  // publisher and listeners (and this process)
  CpuSet all_cpus;
  std::string gateway;
  bool gateway_side = true;
  bool slt_side = true;
  bool harness_side = false;
  int switches = 20;
  int state_seconds = 10;
  int warmup = 3;
  // How long the gateway's idle CPU is measured, before traffic starts.
  int idle_seconds = 3;
  bool keep = false;
  // false: an idle stand-in takes the place of FFmpeg for the gateway's
  // helpers (thumbnails, slate), which are no part of the relay path.
  bool real_ffmpeg = false;
  // The gateway again, its thumbnail FFmpeg children replaced by a
  // stand-in that only waits (its other helpers real).
  bool no_thumbnails_side = false;
  // The feeds carry 720p H.264 and AAC (see make_media) instead of filler.
  bool media = false;
  fs::path media_file;
  // Each number of feeds runs its sides this many times, every other
  // round in the opposite order, so that the sides meet the same load.
  int rounds = 1;
  // Further gateway sides: another build each, shown under its label.
  std::vector<std::pair<std::string, std::string>> other_gateways;
  std::string ffmpeg;  // the real one, found on PATH
  std::string self;
};

constexpr int kSlotsPerFeed = 2;
constexpr int kMaxFeeds = 250;
// Ports and groups of each side. The gateway side's ingest ports and groups
// are the gateway's own (5000 + index, 239.192.100.index); its slot ports
// are set through the API. The srt-live-transmit side uses its own.
constexpr int kGatewaySlotBase = 20000;   // + 4 * (i - 1) + slot - 1
constexpr int kSltIngestBase = 7000;      // + i
constexpr int kSltGroupPortBase = 16000;  // + i, group 239.192.101.i
constexpr int kSltSlotBase = 30000;       // + 4 * (i - 1) + slot - 1

std::uint16_t gateway_slot_port(int i, int slot) {
  return static_cast<std::uint16_t>(kGatewaySlotBase + 4 * (i - 1) + slot - 1);
}
std::uint16_t slt_slot_port(int i, int slot) {
  return static_cast<std::uint16_t>(kSltSlotBase + 4 * (i - 1) + slot - 1);
}

// The gateway side's station i stands on a loopback address of its own, as
// separate machines would, so their program-out ports never meet.
std::string station_host(int i) { return "127.0.1." + std::to_string(i); }

// Feed i (1..N) goes to station i's slot 1 and station (i mod N) + 1's slot
// 2, so every station carries two different feeds.
int slot2_station_of(int feed, int n) { return feed % n + 1; }

struct SideResult {
  std::string side;
  bool gateway = false;
  int hops = 2;  // SRT hops from the publisher to the stations
  bool ran = false;
  double load = -1;  // the 1-minute load average as the side started
  std::string failure;
  double window_s = 0;
  double cpu_s = 0;
  double rss_mb = 0;
  double idle_rss_mb = -1;
  double idle_cpu_percent = -1;
  double children_cpu_s = -1;
  double children_rss_mb = 0;  // the gateway's children together, highest sample
  // The gateway's thumbnails: the feeds that have a picture, the pictures
  // written in the window (seen as a picture's time changing, looked at
  // every 250 ms) and the feeds with at least one of them.
  int thumbnail_feeds = -1;
  int thumbnail_pictures = 0;
  int thumbnail_feeds_refreshed = 0;
  double harness_cpu_s = 0;
  int relay_processes = 0;
  // The slots: port -> feed; with `direct`, each slot has a publisher
  // stream of its own instead of sharing its feed's.
  std::map<std::uint16_t, std::uint32_t> slot_feed;
  bool direct = false;
  // Listeners: messages sent in the window.
  std::map<std::uint16_t, std::uint64_t> received_by_port;
  std::uint64_t received = 0, gaps = 0, cc_errors = 0, reordered = 0, foreign = 0, misrouted = 0;
  std::uint64_t reconnects = 0;
  std::int64_t srt_retransmitted = 0, srt_missing = 0, srt_dropped = 0;
  int slots_with_data = 0;
  std::vector<std::uint64_t> histogram;
  // Publisher.
  std::map<std::uint32_t, std::uint64_t> window_sent_by_feed;
  std::map<std::uint16_t, std::uint64_t> window_sent_by_port;
  std::uint64_t published = 0, refused = 0, publisher_reconnects = 0;
  long long worst_lag_us = 0;

  // Messages sent in the window for the slot at `port`.
  std::uint64_t expected_at(std::uint16_t port, std::uint32_t feed) const {
    if (direct) {
      const auto e = window_sent_by_port.find(port);
      return e == window_sent_by_port.end() ? 0 : e->second;
    }
    const auto e = window_sent_by_feed.find(feed);
    return e == window_sent_by_feed.end() ? 0 : e->second;
  }
  std::uint64_t expected() const {
    std::uint64_t total = 0;
    for (const auto& [port, feed] : slot_feed) total += expected_at(port, feed);
    return total;
  }
  // Messages sent in the window that never reached their station.
  std::uint64_t lost() const {
    std::uint64_t missing = 0;
    for (const auto& [port, feed] : slot_feed) {
      const std::uint64_t want = expected_at(port, feed);
      const auto got = received_by_port.find(port);
      const std::uint64_t have = got == received_by_port.end() ? 0 : got->second;
      if (want > have) missing += want - have;
    }
    return missing;
  }
  // Gateway extras.
  std::vector<double> state_ms;
  std::size_t state_bytes = 0;
  int state_failures = 0;
  double state_cpu_s = -1;
  double state_window_s = 0;
  std::vector<double> switch_ms;          // from the POST's answer
  std::vector<double> switch_request_ms;  // from sending the POST
  std::vector<double> switch_answer_ms;   // the POST's own time
  int switch_missed = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double histogram_percentile_ms(const std::vector<std::uint64_t>& h, double q) {
  std::uint64_t total = 0;
  for (auto c : h) total += c;
  if (total == 0) return NAN;
  const auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < h.size(); ++b) {
    seen += h[b];
    if (seen >= std::max<std::uint64_t>(want, 1)) return b >= kBins ? INFINITY : bin_middle_ms(b);
  }
  return NAN;
}

// The harness: one listener process and one publisher process on each
// harness core, each with its share of the slots or feeds.
struct Harness {
  std::vector<Proc> receivers;
  std::vector<Proc> publishers;
};

template <class T>
std::vector<std::vector<T>> deal(const std::vector<T>& items, std::size_t shares) {
  std::vector<std::vector<T>> out(std::max<std::size_t>(1, std::min(shares, items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) out[i % out.size()].push_back(items[i]);
  return out;
}

// Each harness process gets one core of its own (in turn over the harness
// cores): libsrt hands every message from thread to thread, and a wake-up
// within one core is cheap where one across cores (an inter-processor
// interrupt, costly on virtual machines) is not.
CpuSet next_harness_core(const Options& o) {
  static std::size_t next = 0;
  if (std::getenv("PB_SPREAD") != nullptr) return o.harness_cpus;
  CpuSet one;
  one.cpus.push_back(o.harness_cpus.cpus[next++ % o.harness_cpus.cpus.size()]);
  return one;
}

struct SlotPlan {
  std::string host;
  std::uint16_t port;
  int feed;
};

void start_receivers(Harness& h, const Options& o, const std::vector<SlotPlan>& plan, const fs::path& log) {
  int k = 0;
  for (const auto& share : deal(plan, o.harness_cpus.cpus.size())) {
    std::string ports;
    for (const auto& s : share) {
      ports += (ports.empty() ? "" : ",") + s.host + ":" + std::to_string(s.port) + ":" + std::to_string(s.feed);
    }
    SpawnOptions so;
    so.cpus = next_harness_core(o);
    so.pipes = true;
    so.log = log;
    h.receivers.push_back(spawn({o.self, "--role", "receive", "--latency", std::to_string(o.latency), "--ports", ports},
                                so, "listeners " + std::to_string(++k)));
  }
  for (auto& r : h.receivers) expect_line(r, "listening", std::chrono::seconds(20));
}

void start_publishers(Harness& h, const Options& o, int n, const std::vector<std::pair<int, std::uint16_t>>& targets,
                      const fs::path& log) {
  int k = 0;
  for (const auto& share : deal(targets, o.harness_cpus.cpus.size())) {
    std::string list;
    for (const auto& [feed, port] : share)
      list += (list.empty() ? "" : ",") + std::to_string(feed) + ":" + std::to_string(port);
    SpawnOptions so;
    so.cpus = next_harness_core(o);
    so.pipes = true;
    so.log = log;
    std::vector<std::string> argv{o.self,  "--role",  "publish",  "--latency", std::to_string(o.latency),
                                  "--mbps",  std::to_string(o.mbps), "--total", std::to_string(n),
                                  "--targets", list};
    if (o.media) {
      argv.emplace_back("--media");
      argv.push_back(o.media_file.string());
    }
    h.publishers.push_back(spawn(argv, so, "publisher " + std::to_string(++k)));
  }
  for (auto& p : h.publishers) {
    const auto line = expect_line(p, "connected", std::chrono::seconds(40));
    std::size_t got = 0, of = 0;
    if (std::sscanf(line.c_str(), "connected %zu of %zu", &got, &of) == 2 && got < of) {
      std::printf("  note: %s reached %zu of its %zu ingests within 30 s; it keeps calling the others\n",
                  p.name.c_str(), got, of);
      std::fflush(stdout);
    }
  }
}

struct ReceiverStatus {
  int slots = 0, connected = 0, active = 0;
};

ReceiverStatus receiver_status(Harness& h) {
  ReceiverStatus s;
  for (auto& r : h.receivers) send_line(r, "status");
  for (auto& r : h.receivers) {
    const auto line = expect_line(r, "status", std::chrono::seconds(30));
    int a = 0, b = 0, c = 0;
    std::sscanf(line.c_str(), "status %d %d %d", &a, &b, &c);
    s.slots += a;
    s.connected += b;
    s.active += c;
  }
  return s;
}

// Polls the listeners until `enough` holds or the time is up; the last status.
template <class Pred>
ReceiverStatus wait_receivers(Harness& h, std::chrono::seconds timeout, Pred enough) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto s = receiver_status(h);
    if (enough(s) || std::chrono::steady_clock::now() >= end) return s;
    nap(std::chrono::milliseconds(200));
  }
}

void broadcast(std::vector<Proc>& procs, const std::string& command) {
  for (auto& p : procs) send_line(p, command);
  for (auto& p : procs) {
    if (expect_line(p, "ok", std::chrono::seconds(30)) == "ok late") {
      std::printf("  note: %s took the window only after it had begun: its first messages may count as lost\n",
                  p.name.c_str());
      std::fflush(stdout);
    }
  }
}

std::vector<FeedChange> collect(Harness& h, SideResult& r) {
  std::vector<FeedChange> changes;
  r.histogram.assign(kBins + 1, 0);
  for (auto& p : h.receivers) send_line(p, "dump");
  for (auto& p : h.receivers) {
    for (const auto& line : read_until_end(p, std::chrono::seconds(30))) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "rx") {
        unsigned port = 0;
        std::uint64_t received = 0, gaps = 0, cc = 0, reordered = 0, foreign = 0, misrouted = 0, conns = 0;
        in >> port >> received >> gaps >> cc >> reordered >> foreign >> misrouted >> conns;
        r.received_by_port[static_cast<std::uint16_t>(port)] = received;
        r.received += received;
        r.gaps += gaps;
        r.cc_errors += cc;
        r.reordered += reordered;
        r.foreign += foreign;
        r.misrouted += misrouted;
        r.reconnects += conns;
        if (received > 0) ++r.slots_with_data;
      } else if (kind == "hist") {
        std::size_t bin = 0;
        std::uint64_t count = 0;
        in >> bin >> count;
        if (bin < r.histogram.size()) r.histogram[bin] += count;
      } else if (kind == "srt") {
        in >> r.srt_retransmitted >> r.srt_missing >> r.srt_dropped;
      } else if (kind == "ev") {
        unsigned port = 0;
        long long at = 0;
        unsigned feed = 0;
        in >> port >> at >> feed;
        changes.push_back({static_cast<std::uint16_t>(port), at, feed});
      }
    }
  }
  return changes;
}

void finish_publishers(Harness& h, SideResult& r) {
  for (auto& p : h.publishers) send_line(p, "quit");
  for (auto& p : h.publishers) {
    for (const auto& line : read_until_end(p, std::chrono::seconds(20))) {
      unsigned feed = 0, port = 0;
      unsigned long long sent = 0, in_window = 0, refused = 0, reconnects = 0;
      long long lag = 0;
      if (std::sscanf(line.c_str(), "sent %u %u %llu %llu %llu %llu", &feed, &port, &sent, &in_window, &refused,
                      &reconnects) == 6) {
        r.published += sent;
        r.refused += refused;
        r.publisher_reconnects += reconnects;
        r.window_sent_by_feed[feed] += in_window;
        r.window_sent_by_port[static_cast<std::uint16_t>(port)] += in_window;
      } else if (std::sscanf(line.c_str(), "lag_us %lld", &lag) == 1) {
        r.worst_lag_us = std::max(r.worst_lag_us, lag);
      }
    }
    stop(p, 0, std::chrono::seconds(5));
  }
}

void stop_harness(Harness& h) {
  for (auto& p : h.publishers) stop(p, SIGKILL, std::chrono::seconds(2));
  for (auto& p : h.receivers) {
    if (!p.reaped && p.in >= 0) {
      const std::string quit = "quit\n";
      (void)!::write(p.in, quit.data(), quit.size());
    }
    stop(p, 0, std::chrono::seconds(3));
  }
}

double harness_cpu(const Harness& h) {
  double t = 0;
  for (const auto& p : h.receivers) t += cpu_of(p.pid).own;
  for (const auto& p : h.publishers) t += cpu_of(p.pid).own;
  return t;
}

double relays_cpu(const std::vector<pid_t>& pids) {
  double t = 0;
  for (pid_t p : pids) t += cpu_of(p).own;
  return t;
}

double relays_rss(const std::vector<pid_t>& pids) {
  double t = 0;
  for (pid_t p : pids) t += rss_mb(p);
  return t;
}

// The measuring window: warm-up first, then S seconds in which the relays'
// CPU and memory are taken. The listeners count the messages sent in those
// seconds, whenever they arrive: the window is given to them and to the
// publishers as CLOCK_MONOTONIC times, and a drain follows it.
// The last write time of each picture in a thumbnails folder.
std::map<std::string, fs::file_time_type> picture_times(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> times;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jpg") continue;
    std::error_code time_error;
    const auto written = fs::last_write_time(it->path(), time_error);
    if (!time_error) times[it->path().filename().string()] = written;
  }
  return times;
}

void measure_window(const Options& o, Harness& h, const std::vector<pid_t>& relays, SideResult& r,
                    std::optional<pid_t> gateway, const std::optional<fs::path>& thumbnails = std::nullopt) {
  const int expected_slots = static_cast<int>(h.receivers.empty() ? 0 : receiver_status(h).slots);
  const auto ready =
      wait_receivers(h, std::chrono::seconds(30), [&](const ReceiverStatus& s) { return s.active == expected_slots; });
  if (ready.active != expected_slots) {
    std::printf("  note: only %d of %d station listeners receive the bench's feeds; measuring anyway\n", ready.active,
                expected_slots);
    std::fflush(stdout);
  }
  nap(std::chrono::seconds(o.warmup));
  ChildCpu children_before;
  if (gateway) children_before = child_cpu(*gateway);
  // Far enough ahead that every harness process has the window before it
  // begins, even on a loaded machine (the publishers could count late, the
  // listeners could not).
  const Ns from = mono_ns() + 1'500'000'000;
  const Ns to = from + static_cast<Ns>(o.seconds) * 1'000'000'000;
  const std::string window = "window " + std::to_string(from) + " " + std::to_string(to);
  broadcast(h.receivers, window);
  broadcast(h.publishers, window);
  while (mono_ns() < from) nap(std::chrono::milliseconds(std::max<Ns>(1, (from - mono_ns()) / 1'000'000)));
  const double harness_before = harness_cpu(h);
  const double cpu_before = relays_cpu(relays);
  const Ns t0 = mono_ns();
  std::map<std::string, fs::file_time_type> pictures;
  std::set<std::string> refreshed;
  if (thumbnails) pictures = picture_times(*thumbnails);
  while (mono_ns() < to) {
    r.rss_mb = std::max(r.rss_mb, relays_rss(relays));
    if (gateway) r.children_rss_mb = std::max(r.children_rss_mb, relays_rss(children_of(*gateway)));
    if (thumbnails) {
      for (const auto& [name, written] : picture_times(*thumbnails)) {
        auto& seen = pictures[name];
        if (written != seen) {
          seen = written;
          ++r.thumbnail_pictures;
          refreshed.insert(name);
        }
      }
    }
    nap(std::chrono::milliseconds(std::min<Ns>(250, std::max<Ns>(1, (to - mono_ns()) / 1'000'000))));
  }
  const double cpu_after = relays_cpu(relays);
  const Ns t1 = mono_ns();
  if (thumbnails) {
    r.thumbnail_feeds = static_cast<int>(pictures.size());
    r.thumbnail_feeds_refreshed = static_cast<int>(refreshed.size());
  }
  r.harness_cpu_s = harness_cpu(h) - harness_before;
  broadcast(h.receivers, "srt");
  r.rss_mb = std::max(r.rss_mb, relays_rss(relays));
  r.cpu_s = cpu_after - cpu_before;
  r.window_s = static_cast<double>(t1 - t0) / 1e9;
  if (gateway) r.children_cpu_s = child_cpu_between(children_before, child_cpu(*gateway));
  // The window's last messages are still on their way for two SRT
  // latencies and a little more.
  nap(std::chrono::milliseconds(2 * o.latency + 2000));
}

// GET /api/state every 100 ms for a while, relaying on.
void measure_state(const Options& o, pid_t gateway, SideResult& r) {
  const double cpu_before = cpu_of(gateway).own;
  const Ns t0 = mono_ns();
  const Ns end = t0 + static_cast<Ns>(o.state_seconds) * 1'000'000'000;
  Ns next = t0;
  while (next < end) {
    check_interrupted();
    const Ns a = mono_ns();
    const auto reply = http("GET", "/api/state");
    const Ns b = mono_ns();
    if (reply && reply->status == 200) {
      r.state_ms.push_back(static_cast<double>(b - a) / 1e6);
      r.state_bytes = reply->body.size();
    } else {
      ++r.state_failures;
    }
    next += 100'000'000;
    if (next > mono_ns()) sleep_until_ns(next);
  }
  r.state_cpu_s = cpu_of(gateway).own - cpu_before;
  r.state_window_s = static_cast<double>(mono_ns() - t0) / 1e9;
}

Json route_body(const std::string& station, int slot, const std::string& site) {
  return Json{{"station_id", station}, {"slot", slot}, {"source", {{"RemoteSite", {{"site_id", site}}}}}};
}

// Moves station 1's slot 1 between feed 1 and feed 2, K times; each time,
// from the POST's answer to the first message of the new feed at that slot's
// listener.
struct SwitchPlan {
  std::string station;
  std::uint16_t port;
  std::string site_a, site_b;
  std::uint32_t feed_a, feed_b;
};

void measure_switches(const Options& o, Harness& h, const SwitchPlan& plan, SideResult& r) {
  struct Switch {
    Ns sent, answered;
    std::uint32_t feed;
  };
  std::vector<Switch> done;
  std::mt19937 random(12345);
  for (int k = 0; k < o.switches; ++k) {
    const bool to_b = k % 2 == 0;
    const Ns sent = mono_ns();
    api("POST", "/api/route", route_body(plan.station, 1, to_b ? plan.site_b : plan.site_a));
    const Ns answered = mono_ns();
    r.switch_answer_ms.push_back(static_cast<double>(answered - sent) / 1e6);
    done.push_back({sent, answered, to_b ? plan.feed_b : plan.feed_a});
    // Long enough for a route check (every 250 ms) and one SRT hop, with
    // a varying phase against the check.
    nap(std::chrono::milliseconds(1000 + std::uniform_int_distribution<int>(0, 250)(random)));
  }
  // Back where it started, so the slot's listener ends on its own feed.
  if (o.switches % 2 == 1) api("POST", "/api/route", route_body(plan.station, 1, plan.site_a));
  nap(std::chrono::milliseconds(800));
  const auto changes = collect(h, r);
  for (std::size_t k = 0; k < done.size(); ++k) {
    const Ns until = k + 1 < done.size() ? done[k + 1].sent : INT64_MAX;
    std::optional<Ns> first;
    for (const auto& c : changes) {
      if (c.port == plan.port && c.feed == done[k].feed && c.at >= done[k].sent && c.at < until) {
        if (!first || c.at < *first) first = c.at;
      }
    }
    if (!first) {
      ++r.switch_missed;
      continue;
    }
    r.switch_ms.push_back(static_cast<double>(*first - done[k].answered) / 1e6);
    r.switch_request_ms.push_back(static_cast<double>(*first - done[k].sent) / 1e6);
  }
}

void print_log_tail(const fs::path& log, const char* what) {
  std::ifstream in(log);
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (tail.size() > 15) tail.pop_front();
  }
  if (tail.empty()) return;
  std::printf("  last lines of %s (%s):\n", what, log.c_str());
  for (const auto& l : tail) std::printf("    %s\n", l.c_str());
}

bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = ipv4(INADDR_LOOPBACK, port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The gateway; without `thumbnails`, its thumbnail FFmpeg children are a
// stand-in that only waits, everything else as with them.
SideResult run_gateway_side(const Options& o, int n, const fs::path& work, bool thumbnails,
                            const std::string& binary, const std::string& label) {
  SideResult r;
  r.side = label;
  r.gateway = true;
  const fs::path log = work / "harness.log";
  const fs::path program_data = work / "gateway-data";
  fs::create_directories(program_data);
  Harness h;
  Proc gateway;
  std::vector<pid_t> relays;
  try {
    if (port_answers(kApiPort)) {
      throw std::runtime_error(
          "something already listens on 127.0.0.1:8080; run the bench in a network namespace of its own "
          "(bench/path_bench.sh does)");
    }
    std::vector<SlotPlan> plan;
    for (int i = 1; i <= n; ++i) {
      const int other = slot2_station_of(i, n);
      plan.push_back({station_host(i), gateway_slot_port(i, 1), i});
      plan.push_back({station_host(other), gateway_slot_port(other, 2), i});
    }
    for (const auto& slot : plan) r.slot_feed[slot.port] = static_cast<std::uint32_t>(slot.feed);
    r.direct = r.hops == 1;
    start_receivers(h, o, plan, log);

    SpawnOptions so;
    so.cpus = o.pin ? o.relay_cpus : o.all_cpus;
    so.log = work / "gateway.out";
    // SIGTERM if this process dies: the gateway then stops its own FFmpeg
    // children, which a SIGKILL would leave behind.
    so.death_signal = SIGTERM;
    so.env = {{"ProgramData", program_data.string()}, {"VANTORELLE_IP_ECHO_URL", "http://127.0.0.1:9/"}};
    if (!o.real_ffmpeg || !thumbnails) {
      // The gateway finds FFmpeg on PATH (there is none beside the binary
      // built here, nor in a fresh data folder). The stand-in only waits to
      // be stopped, so thumbnails and the slate take no CPU from the relays
      // (on pinned runs they would share the gateway's two cores); should
      // the gateway die without stopping it, it ends within a second. With
      // the real FFmpeg but no thumbnails, it waits only in place of a
      // thumbnail (the one FFmpeg that keeps rewriting a picture,
      // "-update 1") and runs the real one for everything else.
      const fs::path bin = work / "stand-ins";
      fs::create_directories(bin);
      std::ofstream script(bin / "ffmpeg");
      script << "#!/bin/sh\n";
      if (o.real_ffmpeg) {
        script << "for a in \"$@\"; do [ \"$a\" = -update ] && exec tail --pid=$PPID -f /dev/null; done\n"
               << "exec '" << o.ffmpeg << "' \"$@\"\n";
      } else {
        script << "exec tail --pid=$PPID -f /dev/null\n";
      }
      script.close();
      fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
      const char* path = std::getenv("PATH");
      so.env.emplace_back("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }
    so.unset = {"VANTORELLE_UPDATE_SERVER"};
    gateway = spawn({binary}, so, "gateway");
    relays.push_back(gateway.pid);
    r.relay_processes = 1;
    const auto up_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (exited(gateway)) throw std::runtime_error("the gateway ended during start-up");
      const auto reply = http("GET", "/api/version", {}, 1000);
      if (reply && reply->status == 200) break;
      if (std::chrono::steady_clock::now() >= up_deadline) {
        throw std::runtime_error("the gateway did not answer GET /api/version on 127.0.0.1:8080 within 30 s");
      }
      nap(std::chrono::milliseconds(100));
    }

    // Configuration, through the API only.
    std::vector<std::string> sites(static_cast<std::size_t>(n + 1)), stations(static_cast<std::size_t>(n + 1));
    std::vector<std::uint16_t> ingest_ports(static_cast<std::size_t>(n + 1));
    const Json srt_config{{"latency_ms", o.latency}, {"passphrase", nullptr}};
    for (int i = 1; i <= n; ++i) {
      const Json site = api("POST", "/api/sites", Json{{"name", "Bench feed " + std::to_string(i)}});
      sites[static_cast<std::size_t>(i)] = site.at("id").get<std::string>();
      ingest_ports[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(5000 + site.at("index").get<int>());
      api("POST", "/api/sites/" + sites[static_cast<std::size_t>(i)] + "/srt-config", srt_config);
    }
    for (int i = 1; i <= n; ++i) {
      const Json station =
          api("POST", "/api/stations", Json{{"name", "Bench station " + std::to_string(i)}, {"host", station_host(i)}});
      const std::string id = station.at("id").get<std::string>();
      stations[static_cast<std::size_t>(i)] = id;
      api("POST", "/api/stations/" + id + "/ports",
          Json{{"slot_base_port", gateway_slot_port(i, 1)}, {"program_out_port", nullptr}});
      api("POST", "/api/stations/" + id + "/srt-config", srt_config);
    }
    for (int i = 1; i <= n; ++i) {
      const auto& site = sites[static_cast<std::size_t>(i)];
      api("POST", "/api/route", route_body(stations[static_cast<std::size_t>(i)], 1, site));
      api("POST", "/api/route", route_body(stations[static_cast<std::size_t>(slot2_station_of(i, n))], 2, site));
    }
    const auto connected = wait_receivers(h, std::chrono::seconds(30), [&](const ReceiverStatus& s) {
      return s.connected == static_cast<int>(plan.size());
    });
    if (connected.connected != static_cast<int>(plan.size())) {
      std::printf("  note: %d of %zu slot pushes connected before traffic\n", connected.connected, plan.size());
    }
    nap(std::chrono::seconds(1));
    const double idle_before = cpu_of(gateway.pid).own;
    const Ns idle_t0 = mono_ns();
    nap(std::chrono::seconds(o.idle_seconds));
    r.idle_cpu_percent =
        100.0 * (cpu_of(gateway.pid).own - idle_before) / (static_cast<double>(mono_ns() - idle_t0) / 1e9);
    r.idle_rss_mb = rss_mb(gateway.pid);

    std::vector<std::pair<int, std::uint16_t>> targets;
    for (int i = 1; i <= n; ++i) targets.emplace_back(i, ingest_ports[static_cast<std::size_t>(i)]);
    start_publishers(h, o, n, targets, log);
    std::optional<fs::path> pictures;
    if (o.real_ffmpeg && thumbnails) pictures = program_data / "TALQ" / "Vantorelle" / "thumbnails";
    measure_window(o, h, relays, r, gateway.pid, pictures);
    if (o.state_seconds > 0) measure_state(o, gateway.pid, r);
    // Feed 2 is on no slot of station 1 (its slot 2 carries feed N), as the
    // API requires of a route: a station never takes one feed twice.
    if (o.switches > 0 && n >= 3) {
      measure_switches(o, h, {stations[1], gateway_slot_port(1, 1), sites[1], sites[2], 1, 2}, r);
    } else {
      collect(h, r);
    }
    finish_publishers(h, r);
    r.ran = true;
  } catch (const Interrupted&) {
    stop(gateway, SIGTERM, std::chrono::seconds(5));
    stop_harness(h);
    throw;
  } catch (const std::exception& e) {
    r.failure = e.what();
    print_log_tail(work / "gateway.out", "gateway output");
    print_log_tail(program_data / "TALQ" / "Vantorelle" / "vantorelle.log", "gateway log");
    print_log_tail(log, "harness log");
  }
  stop(gateway, SIGTERM, std::chrono::seconds(10));
  stop_harness(h);
  reap_strays({});
  return r;
}

// The srt-live-transmit side; with `direct`, no relays at all: the
// publisher calls the station listeners itself (one SRT hop), which shows
// what the harness alone loses and adds.
SideResult run_slt_side(const Options& o, int n, const fs::path& work, bool direct) {
  SideResult r;
  r.side = direct ? "harness alone" : "srt-live-transmit";
  r.hops = direct ? 1 : 2;
  const fs::path log = work / "harness.log";
  const fs::path slt_log = work / "slt.log";
  Harness h;
  std::vector<Proc> relays;
  std::vector<pid_t> relay_pids;
  auto stop_relays = [&] {
    for (auto& p : relays) {
      if (!p.reaped) ::kill(p.pid, SIGTERM);
    }
    for (auto& p : relays) stop(p, 0, std::chrono::seconds(3));
  };
  try {
    std::vector<SlotPlan> plan;
    for (int i = 1; i <= n; ++i) {
      plan.push_back({"127.0.0.1", slt_slot_port(i, 1), i});
      plan.push_back({"127.0.0.1", slt_slot_port(slot2_station_of(i, n), 2), i});
    }
    for (const auto& slot : plan) r.slot_feed[slot.port] = static_cast<std::uint32_t>(slot.feed);
    r.direct = r.hops == 1;
    start_receivers(h, o, plan, log);
    SpawnOptions so;
    so.cpus = o.pin ? o.relay_cpus : o.all_cpus;
    so.log = slt_log;
    const std::string latency = std::to_string(o.latency);
    auto slt = [&](const std::string& from, const std::string& to, const std::string& name) {
      relays.push_back(spawn({"srt-live-transmit", "-q", "-loglevel:error", from, to}, so, name));
      relay_pids.push_back(relays.back().pid);
    };
    for (int i = 1; i <= n && !direct; ++i) {
      const std::string group = "239.192.101." + std::to_string(i) + ":" + std::to_string(kSltGroupPortBase + i);
      slt("srt://:" + std::to_string(kSltIngestBase + i) + "?mode=listener&latency=" + latency,
          "udp://" + group + "?adapter=127.0.0.1&ttl=1", "ingest " + std::to_string(i));
      slt("udp://" + group + "?adapter=127.0.0.1",
          "srt://127.0.0.1:" + std::to_string(slt_slot_port(i, 1)) + "?mode=caller&latency=" + latency,
          "push " + std::to_string(i) + ":1");
      slt("udp://" + group + "?adapter=127.0.0.1",
          "srt://127.0.0.1:" + std::to_string(slt_slot_port(slot2_station_of(i, n), 2)) +
              "?mode=caller&latency=" + latency,
          "push " + std::to_string(i) + ":2");
    }
    r.relay_processes = static_cast<int>(relays.size());
    nap(std::chrono::seconds(2));
    for (auto& p : relays) {
      if (exited(p)) throw std::runtime_error("srt-live-transmit (" + p.name + ") ended at start");
    }
    std::vector<std::pair<int, std::uint16_t>> targets;
    if (direct) {
      for (const auto& s : plan) targets.emplace_back(s.feed, s.port);
    } else {
      for (int i = 1; i <= n; ++i) targets.emplace_back(i, static_cast<std::uint16_t>(kSltIngestBase + i));
    }
    start_publishers(h, o, n, targets, log);
    measure_window(o, h, relay_pids, r, std::nullopt);
    collect(h, r);
    finish_publishers(h, r);
    r.ran = true;
  } catch (const Interrupted&) {
    stop_relays();
    stop_harness(h);
    throw;
  } catch (const std::exception& e) {
    r.failure = e.what();
    print_log_tail(slt_log, "srt-live-transmit output");
    print_log_tail(log, "harness log");
  }
  stop_relays();
  stop_harness(h);
  reap_strays({});
  return r;
}

// ---------------------------------------------------------------------------
// Report.

std::string fmt(const char* f, double v) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string pair_ms(double a, double b, const char* f = "%.1f") { return fmt(f, a) + " / " + fmt(f, b); }

double delivered_percent(const SideResult& r) {
  const std::uint64_t expected = r.expected();
  return expected == 0 ? 0.0 : 100.0 * static_cast<double>(r.received) / static_cast<double>(expected);
}

double cpu_per_feed_minute(const SideResult& r, int n) { return r.cpu_s / (n * r.window_s / 60.0); }

void report(const Options& o, int n, const std::vector<SideResult>& results) {
  const SideResult* slt = nullptr;
  for (const auto& r : results) {
    if (r.side == "srt-live-transmit" && r.ran) slt = &r;
  }
  auto per_feed_min = [&](const SideResult& r) { return cpu_per_feed_minute(r, n); };
  std::printf("\n%-18s %5s %14s %7s %9s %8s %6s %7s %19s %17s %8s %5s\n", "side", "feeds", "CPU s/feed-min",
              "gw/slt", "delivered", "lost", "gaps", "CC err", "latency p50/p99 ms", "added p50/p99 ms", "RSS MB",
              "load");
  bool behind = false;
  for (const auto& r : results) {
    if (!r.ran) {
      std::printf("%-18s %5d  FAILED: %s\n", r.side.c_str(), n, r.failure.c_str());
      continue;
    }
    const double p50 = histogram_percentile_ms(r.histogram, 0.50);
    const double p99 = histogram_percentile_ms(r.histogram, 0.99);
    std::string ratio = "-";
    if (r.gateway && slt != nullptr && slt->cpu_s > 0) ratio = fmt("%.2f", per_feed_min(r) / per_feed_min(*slt));
    const double hops_ms = r.hops * static_cast<double>(o.latency);
    const std::string cpu = r.relay_processes == 0 ? "-" : fmt("%.3f", per_feed_min(r));
    const std::string rss = r.relay_processes == 0 ? "-" : fmt("%.1f", r.rss_mb);
    const double delivered = delivered_percent(r);
    // A relay that falls behind does less work than it was given: its CPU
    // figure is then no measure of what the whole load would cost.
    const bool kept_up = delivered >= 99.0;
    behind = behind || !kept_up;
    const std::string delivered_text = fmt("%.2f%%", delivered) + (kept_up ? " " : "*");
    std::printf("%-18s %5d %14s %7s %9s %8llu %6llu %7llu %19s %17s %8s %5s\n", r.side.c_str(), n, cpu.c_str(),
                ratio.c_str(), delivered_text.c_str(), static_cast<unsigned long long>(r.lost()),
                static_cast<unsigned long long>(r.gaps), static_cast<unsigned long long>(r.cc_errors),
                pair_ms(p50, p99).c_str(), pair_ms(p50 - hops_ms, p99 - hops_ms).c_str(), rss.c_str(),
                fmt("%.1f", r.load).c_str());
  }
  if (behind) {
    std::printf(
        "* delivered below 99%% of the window's messages: that side did not keep up, so its CPU figure (and "
        "the ratio) covers only the work it managed\n");
  }
  for (const auto& side : results) {
    if (!side.gateway || !side.ran) continue;
    const SideResult* gw = &side;
    std::printf(
        "%s extras: idle (%d sites, %d stations, routed, station listeners connected, no traffic): RSS "
        "%.1f MB, CPU %.1f%% of one core\n",
        gw->side.c_str(), n, n, gw->idle_rss_mb, gw->idle_cpu_percent);
    if (!gw->state_ms.empty() || gw->state_failures > 0) {
      std::printf(
          "  GET /api/state every 100 ms for %.0f s while relaying: p50/p99 %s ms, max %s ms, %zu answers "
          "(%zu KB each), %d failed; gateway CPU meanwhile %.3f s/feed-min\n",
          gw->state_window_s, pair_ms(percentile(gw->state_ms, 0.5), percentile(gw->state_ms, 0.99), "%.2f").c_str(),
          fmt("%.2f", percentile(gw->state_ms, 1.0)).c_str(), gw->state_ms.size(), gw->state_bytes / 1024,
          gw->state_failures, gw->state_cpu_s / (n * gw->state_window_s / 60.0));
    }
    if (!gw->switch_ms.empty() || gw->switch_missed > 0) {
      std::printf(
          "  route switch (station 1 slot 1, feed 1 <-> feed 2), POST /api/route answered -> first message of "
          "the new feed delivered at the station (one SRT hop of %d ms included): p50/p99 %s ms, max %s ms "
          "(%zu of %zu seen; from sending the POST: p50/p99 %s ms; the POST itself took p50/p99 %s ms)\n",
          o.latency, pair_ms(percentile(gw->switch_ms, 0.5), percentile(gw->switch_ms, 0.99), "%.0f").c_str(),
          fmt("%.0f", percentile(gw->switch_ms, 1.0)).c_str(), gw->switch_ms.size(),
          gw->switch_ms.size() + static_cast<std::size_t>(gw->switch_missed),
          pair_ms(percentile(gw->switch_request_ms, 0.5), percentile(gw->switch_request_ms, 0.99), "%.0f").c_str(),
          pair_ms(percentile(gw->switch_answer_ms, 0.5), percentile(gw->switch_answer_ms, 0.99), "%.0f").c_str());
    } else if (n < 3) {
      std::printf("  route switch: needs at least 3 feeds\n");
    }
    if (o.real_ffmpeg) {
      std::printf(
          "  the gateway's own FFmpeg children (thumbnails, slate), not counted above: %.1f CPU s in the "
          "window, %.3f s/feed-min, RSS %.0f MB together",
          gw->children_cpu_s, gw->children_cpu_s / (n * gw->window_s / 60.0), gw->children_rss_mb);
      if (gw->thumbnail_feeds >= 0) {
        // The gateway takes one picture of a feed every 5 s.
        std::printf(
            "; thumbnails: %d pictures written in the window of %.0f due, %d of %d feeds refreshed, %d with "
            "a picture at all",
            gw->thumbnail_pictures, n * gw->window_s / 5.0, gw->thumbnail_feeds_refreshed, n, gw->thumbnail_feeds);
      }
      std::printf("\n");
    }
  }
  for (const auto& r : results) {
    if (!r.ran) continue;
    const std::uint64_t expected = r.expected();
    std::printf(
        "  %s harness: %d relay process%s; %llu of %llu window messages at the stations (%.2f%%), %d/%zu "
        "slots with data, %llu reordered, %llu misrouted, %llu other messages (slate), %llu station "
        "reconnects, SRT at the stations: %lld packets retransmitted, %lld found missing, %lld dropped; publisher: "
        "%llu sent, %llu refused, %llu calls again, worst pacing lag %.1f ms; harness "
        "CPU %.0f%% of one core\n",
        r.side.c_str(), r.relay_processes, r.relay_processes == 1 ? "" : "es",
        static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(expected),
        expected == 0 ? 0.0 : 100.0 * static_cast<double>(r.received) / static_cast<double>(expected),
        r.slots_with_data, r.slot_feed.size(), static_cast<unsigned long long>(r.reordered),
        static_cast<unsigned long long>(r.misrouted), static_cast<unsigned long long>(r.foreign),
        static_cast<unsigned long long>(r.reconnects), static_cast<long long>(r.srt_retransmitted),
        static_cast<long long>(r.srt_missing), static_cast<long long>(r.srt_dropped),
        static_cast<unsigned long long>(r.published), static_cast<unsigned long long>(r.refused),
        static_cast<unsigned long long>(r.publisher_reconnects), static_cast<double>(r.worst_lag_us) / 1000.0,
        100.0 * r.harness_cpu_s / r.window_s);
    if (r.misrouted > 0 && !r.switch_request_ms.empty()) {
      std::printf(
          "    (misrouted: window messages still queued when the route switches began, delivered on the "
          "switched slot)\n");
    }
  }
  std::fflush(stdout);
}

// Each side over the rounds of one number of feeds, with the load each met.
void report_rounds(int n, const std::vector<std::vector<SideResult>>& rounds) {
  std::printf("\n== %d feeds over %zu rounds: delivered (CPU s/feed-min, load average as it started) ==\n", n,
              rounds.size());
  for (std::size_t i = 0; i < rounds.front().size(); ++i) {
    std::printf("%-18s", rounds.front()[i].side.c_str());
    double sum = 0;
    int ran = 0;
    for (const auto& results : rounds) {
      const SideResult& r = results[i];
      if (!r.ran) {
        std::printf("  failed");
        continue;
      }
      sum += delivered_percent(r);
      ++ran;
      std::printf("  %.2f%% (%.3f, %.1f)", delivered_percent(r), cpu_per_feed_minute(r, n), r.load);
    }
    if (ran > 0) std::printf("  mean %.2f%%", sum / ran);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Options.

std::vector<int> parse_int_list(const std::string& text, const char* what, int low, int high) {
  std::vector<int> out;
  for (const auto& part : split(text, ',')) {
    const auto dash = part.find('-');
    try {
      if (dash != std::string::npos && dash > 0) {
        const int a = std::stoi(part.substr(0, dash));
        const int b = std::stoi(part.substr(dash + 1));
        for (int v = a; v <= b; ++v) out.push_back(v);
      } else {
        std::size_t used = 0;
        out.push_back(std::stoi(part, &used));
        if (used != part.size()) throw std::invalid_argument(part);
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s: '%s' is not a number or range\n", what, part.c_str());
      std::exit(2);
    }
  }
  for (int v : out) {
    if (v < low || v > high) {
      std::fprintf(stderr, "%s: %d is outside %d to %d\n", what, v, low, high);
      std::exit(2);
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "%s: empty list\n", what);
    std::exit(2);
  }
  return out;
}

int parse_int(const std::string& text, const char* what, int low, int high) {
  const auto v = parse_int_list(text, what, low, high);
  if (v.size() != 1) {
    std::fprintf(stderr, "%s takes one number\n", what);
    std::exit(2);
  }
  return v[0];
}

[[noreturn]] void usage(int code) {
  std::fprintf(code == 0 ? stdout : stderr,
               "usage: path_bench [--feeds 8,32,64,128] [--seconds S] [--mbps R] [--latency L]\n"
               "                  [--pin | --cpus 0,1] [--gateway PATH] [--sides gateway,slt,harness]\n"
               "                  [--switches K] [--state-seconds T] [--warmup W] [--idle-seconds I] [--real-ffmpeg]\n"
               "                  [--media] [--rounds K] [--also-gateway LABEL=PATH] [--keep]\n"
               "sides: gateway, nothumbs (the gateway with its thumbnails switched off; needs --real-ffmpeg),\n"
               "       slt (srt-live-transmit), harness (no relays); each --also-gateway adds a side that runs\n"
               "       the gateway at PATH, shown as LABEL\n"
               "Run it through bench/path_bench.sh, which gives it a network namespace of its own.\n");
  std::exit(code);
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.self = fs::read_symlink("/proc/self/exe").string();
  const fs::path beside = fs::path(o.self).parent_path().parent_path() / "vantorelle";
  o.gateway = beside.string();
  std::optional<std::vector<int>> cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--feeds") {
      o.feeds = parse_int_list(value(), "--feeds", 2, kMaxFeeds);
    } else if (arg == "--seconds") {
      o.seconds = parse_int(value(), "--seconds", 1, 3600);
    } else if (arg == "--mbps") {
      const std::string v = value();
      char* end = nullptr;
      o.mbps = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(o.mbps > 0 && o.mbps <= 100)) {
        std::fprintf(stderr, "--mbps must be above 0 and at most 100\n");
        std::exit(2);
      }
    } else if (arg == "--latency") {
      o.latency = parse_int(value(), "--latency", 20, 8000);
    } else if (arg == "--pin") {
      o.pin = true;
    } else if (arg == "--cpus") {
      o.pin = true;
      cpus = parse_int_list(value(), "--cpus", 0, CPU_SETSIZE - 1);
    } else if (arg == "--gateway") {
      o.gateway = value();
    } else if (arg == "--sides") {
      o.gateway_side = o.slt_side = false;
      for (const auto& s : split(value(), ',')) {
        if (s == "gateway") {
          o.gateway_side = true;
        } else if (s == "nothumbs") {
          o.no_thumbnails_side = true;
        } else if (s == "slt" || s == "srt-live-transmit") {
          o.slt_side = true;
        } else if (s == "harness") {
          o.harness_side = true;
        } else {
          std::fprintf(stderr, "--sides: '%s' is not gateway, nothumbs, slt or harness\n", s.c_str());
          std::exit(2);
        }
      }
      if (!o.gateway_side && !o.no_thumbnails_side && !o.slt_side && !o.harness_side) usage(2);
    } else if (arg == "--switches") {
      o.switches = parse_int(value(), "--switches", 0, 1000);
    } else if (arg == "--state-seconds") {
      o.state_seconds = parse_int(value(), "--state-seconds", 0, 3600);
    } else if (arg == "--warmup") {
      o.warmup = parse_int(value(), "--warmup", 0, 600);
    } else if (arg == "--idle-seconds") {
      o.idle_seconds = parse_int(value(), "--idle-seconds", 1, 600);
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--real-ffmpeg") {
      o.real_ffmpeg = true;
    } else if (arg == "--media") {
      o.media = true;
    } else if (arg == "--rounds") {
      o.rounds = parse_int(value(), "--rounds", 1, 100);
    } else if (arg == "--also-gateway") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == v.size() || eq > 18) {
        std::fprintf(stderr, "--also-gateway takes LABEL=PATH, the label at most 18 characters\n");
        std::exit(2);
      }
      o.other_gateways.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      usage(2);
    }
  }

  // The cores this process may use; the relays under test get two of them
  // (or the --cpus list) when pinned, the harness the others.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) o.all_cpus.cpus.push_back(c);
  }
  if (cpus) {
    o.relay_cpus.cpus = *cpus;
  } else {
    o.relay_cpus.cpus.assign(o.all_cpus.cpus.begin(),
                             o.all_cpus.cpus.begin() + std::min<std::size_t>(2, o.all_cpus.cpus.size()));
  }
  for (int c : o.relay_cpus.cpus) {
    if (std::find(o.all_cpus.cpus.begin(), o.all_cpus.cpus.end(), c) == o.all_cpus.cpus.end()) {
      std::fprintf(stderr, "--cpus: core %d is not available to this process\n", c);
      std::exit(2);
    }
  }
  for (int c : o.all_cpus.cpus) {
    if (std::find(o.relay_cpus.cpus.begin(), o.relay_cpus.cpus.end(), c) == o.relay_cpus.cpus.end()) {
      o.harness_cpus.cpus.push_back(c);
    }
  }
  // With fewer than two cores left over, the harness shares every core.
  if (o.harness_cpus.cpus.size() < 2) o.harness_cpus = o.all_cpus;
  if (o.no_thumbnails_side && !o.real_ffmpeg) {
    std::fprintf(stderr, "--sides nothumbs compares against the real thumbnails: add --real-ffmpeg\n");
    std::exit(2);
  }
  if (o.real_ffmpeg || o.media) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
      const fs::path candidate = fs::path(dir) / "ffmpeg";
      if (::access(candidate.c_str(), X_OK) == 0) {
        o.ffmpeg = candidate.string();
        break;
      }
    }
    if (o.ffmpeg.empty()) {
      std::fprintf(stderr, "--real-ffmpeg and --media need ffmpeg on PATH\n");
      std::exit(2);
    }
  }
  if ((o.gateway_side || o.no_thumbnails_side) && ::access(o.gateway.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no gateway binary at %s (build it, or give --gateway PATH)\n", o.gateway.c_str());
    std::exit(2);
  }
  for (const auto& [label, path] : o.other_gateways) {
    if (::access(path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "--also-gateway %s: no gateway binary at %s\n", label.c_str(), path.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string slt_version() {
  FILE* p = ::popen("srt-live-transmit -version 2>&1", "r");
  if (p == nullptr) return "?";
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  const auto at = out.find("SRT Library version: ");
  if (at == std::string::npos) return "?";
  return out.substr(at + 21, out.find_first_of(",\n", at + 21) - at - 21);
}

// What the feeds carry with --media: 20 s of 1280x720 at 25 fps in H.264 (a
// test picture under moving noise, so that the encoder spends the rate as a
// camera's picture would make it) and AAC, in MPEG-TS at a constant mux rate
// of 6/7 of a feed's rate: the seventh packet of each message is the stamp.
// Its elementary streams start at PID 0x1100, clear of the stamps' PIDs.
// Encoded once and kept beside this program for later runs.
fs::path make_media(const Options& o) {
  const long muxrate = std::lround(o.mbps * 1e6 * static_cast<double>(kPacketsPerMessage - 1) /
                                   static_cast<double>(kPacketsPerMessage));
  const fs::path folder = fs::path(o.self).parent_path();
  const fs::path file = folder / ("media-720p25-" + std::to_string(muxrate) + ".ts");
  std::error_code ec;
  if (fs::file_size(file, ec) > 0 && !ec) return file;
  // Room in the mux rate for the audio, the TS and PES headers and the tables.
  const std::string video = std::to_string(std::max(100'000L, muxrate * 86 / 100 - 128'000));
  const fs::path part = file.string() + ".part";
  SpawnOptions so;
  so.cpus = o.all_cpus;
  so.log = folder / "media-encode.log";
  std::printf("encoding the feeds' media into %s ...\n", file.c_str());
  std::fflush(stdout);
  Proc encoder = spawn({o.ffmpeg,      "-nostdin",   "-hide_banner",
                        "-loglevel",   "error",      "-y",
                        "-f",          "lavfi",      "-i",
                        "testsrc2=size=1280x720:rate=25", "-f", "lavfi",
                        "-i",          "sine=frequency=1000:sample_rate=48000", "-t",
                        "20",          "-map",       "0:v",
                        "-map",        "1:a",        "-vf",
                        "noise=alls=12:allf=t",      "-c:v", "libx264",
                        "-preset",     "veryfast",   "-b:v",
                        video,         "-maxrate",   video,
                        "-bufsize",    video,        "-g",
                        "50",          "-pix_fmt",   "yuv420p",
                        "-threads",    "3",          "-c:a",
                        "aac",         "-b:a",       "128k",
                        "-f",          "mpegts",     "-mpegts_start_pid",
                        "0x1100",      "-muxrate",   std::to_string(muxrate),
                        part.string()},
                       so, "media encoder");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!exited(encoder)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(encoder, SIGKILL, std::chrono::seconds(2));
      throw std::runtime_error("encoding the media took more than 10 minutes");
    }
    nap(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(encoder.status) || WEXITSTATUS(encoder.status) != 0) {
    throw std::runtime_error("ffmpeg could not encode the media (see " + so.log.string() + ")");
  }
  fs::rename(part, file);
  return file;
}

int run(Options o) {
  // Up to a few hundred children, each with its sockets and pipes.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1UL);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.harness_cpus.cpus.empty()) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : o.harness_cpus.cpus) CPU_SET(c, &mask);
    ::sched_setaffinity(0, sizeof mask, &mask);
  }

  utsname u{};
  ::uname(&u);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("machine: nproc=%ld cpu=\"%s\" kernel=%s load=%.2f/%.2f/%.2f srt-live-transmit=%s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), u.release, load[0], load[1], load[2],
              slt_version().c_str());
  std::printf(
      "path: SRT caller (publisher) -> site ingest (SRT listener) -> loopback group -> 2 slot pushes per feed "
      "(SRT callers) -> station SRT listeners\n");
  std::printf(
      "run: %.1f Mbit/s per feed (1316-byte messages, %.0f/s), SRT latency %d ms on every hop, %d s window "
      "after %d s warm-up, %s\n",
      o.mbps, o.mbps * 1e6 / 8.0 / static_cast<double>(kMessage), o.latency, o.seconds, o.warmup,
      o.pin
          ? ("pinned: relays on cores " + o.relay_cpus.text() + ", publisher and listeners on " + o.harness_cpus.text())
                .c_str()
          : ("unpinned: relays on any core, publisher and listeners on cores " + o.harness_cpus.text()).c_str());
  const bool gateway_run = o.gateway_side || o.no_thumbnails_side;
  std::printf("gateway: %s%s\n", gateway_run ? o.gateway.c_str() : "(not run)",
              !gateway_run    ? ""
              : o.real_ffmpeg ? " (its FFmpeg helpers, thumbnails and slate, run the real FFmpeg; \"gw, "
                                "thumbnails off\" is the same gateway with a stand-in that only waits in place of "
                                "each thumbnail)"
                              : " (its FFmpeg helpers, thumbnails and slate, get an idle stand-in: no part of the "
                                "relay path; --real-ffmpeg runs them)");
  for (const auto& [label, path] : o.other_gateways) std::printf("gateway \"%s\": %s\n", label.c_str(), path.c_str());
  if (o.media) {
    try {
      o.media_file = make_media(o);
    } catch (const std::exception& e) {
      std::printf("error: %s\n", e.what());
      return 1;
    }
    std::printf("feeds carry: 720p25 H.264 + AAC from %s, 6 of every 7 TS packets (the 7th is the stamp)\n",
                o.media_file.c_str());
  } else {
    std::printf("feeds carry: filler (TS packets of the stamp's PID)%s\n",
                o.real_ffmpeg ? ", which thumbnails cannot decode: --media gives them a user's work" : "");
  }
  std::printf(
      "legend: CPU = utime+stime of the relays' processes over the window (the gateway process alone; the "
      "sum of every srt-live-transmit), per feed-minute; delivered = messages sent in the window that reached "
      "their station by the end of the run, lost = those that did not, gaps = runs of messages missing inside "
      "a stream; CC err = MPEG-TS continuity errors as a decoder counts them (each gap shows as one too); "
      "latency = the station's SRT delivery time of a message (the play time libsrt reports with it) - its "
      "publisher send time; added = latency - 2 x %d ms (two SRT hops on each side; one for \"harness "
      "alone\", the publisher calling the station listeners itself); RSS = the gateway's VmRSS, or the sum "
      "over the srt-live-transmit processes, highest sample; load = the 1-minute load average as the side "
      "started\n",
      o.latency);
  std::fflush(stdout);

  char templ[] = "/tmp/vantorelle-path-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work(templ);
  int rc = 0;
  // The sides in the order they are shown; every other round runs them
  // in the opposite order.
  std::vector<std::string> sides;
  if (o.gateway_side) sides.emplace_back("gateway");
  if (o.no_thumbnails_side) sides.emplace_back("nothumbs");
  for (std::size_t g = 0; g < o.other_gateways.size(); ++g) sides.push_back("also-" + std::to_string(g));
  if (o.slt_side) sides.emplace_back("slt");
  if (o.harness_side) sides.emplace_back("harness");
  auto run_side = [&](const std::string& side, int n, const fs::path& dir) {
    fs::create_directories(dir / side);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    SideResult r;
    if (side == "gateway") {
      r = run_gateway_side(o, n, dir / side, true, o.gateway, "gateway");
    } else if (side == "nothumbs") {
      r = run_gateway_side(o, n, dir / side, false, o.gateway, "gw, thumbnails off");
    } else if (side.rfind("also-", 0) == 0) {
      const auto& [label, path] = o.other_gateways.at(std::stoul(side.substr(5)));
      r = run_gateway_side(o, n, dir / side, true, path, label);
    } else {
      r = run_slt_side(o, n, dir / side, side == "harness");
    }
    r.load = load[0];
    return r;
  };
  try {
    for (int n : o.feeds) {
      std::vector<std::vector<SideResult>> rounds;
      for (int round = 1; round <= o.rounds; ++round) {
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        const std::string which =
            o.rounds == 1 ? std::string() : ", round " + std::to_string(round) + " of " + std::to_string(o.rounds);
        std::printf("\n== %d feeds x %d slot pushes%s (load average %.2f/%.2f/%.2f at the start) ==\n", n,
                    kSlotsPerFeed, which.c_str(), load[0], load[1], load[2]);
        std::fflush(stdout);
        std::vector<SideResult> results(sides.size());
        const fs::path dir = work / ("feeds-" + std::to_string(n)) / ("round-" + std::to_string(round));
        for (std::size_t k = 0; k < sides.size(); ++k) {
          const std::size_t i = round % 2 == 1 ? k : sides.size() - 1 - k;
          results[i] = run_side(sides[i], n, dir);
        }
        for (const auto& r : results) {
          if (!r.ran) rc = 1;
        }
        report(o, n, results);
        rounds.push_back(std::move(results));
      }
      if (o.rounds > 1) report_rounds(n, rounds);
    }
  } catch (const Interrupted&) {
    std::printf("\ninterrupted: every child stopped\n");
    rc = 130;
  } catch (const std::exception& e) {
    std::printf("\nerror: %s\n", e.what());
    rc = 1;
  }
  reap_strays({});
  if (o.keep || rc == 1) {
    std::printf("working files kept in %s\n", work.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  std::fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    std::map<std::string, std::string> a;
    for (int i = 3; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    const std::string role = argv[2];
    try {
      if (role == "publish") {
        return run_publisher(std::stoi(a.at("--latency")), std::stod(a.at("--mbps")), std::stoi(a.at("--total")),
                             a.at("--targets"), a.count("--media") != 0 ? a.at("--media") : std::string());
      }
      if (role == "receive") return run_receiver(std::stoi(a.at("--latency")), a.at("--ports"));
    } catch (const std::exception& e) {
      std::printf("error %s: %s\n", role.c_str(), e.what());
      return 2;
    }
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
  }
  return run(parse_options(argc, argv));
}
