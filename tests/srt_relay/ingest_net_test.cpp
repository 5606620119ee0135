// Site ingest against real peers on 127.0.0.1: ffmpeg and srt-live-transmit
// as SRT callers and UDP senders, our own SRT caller where the test needs to
// see the refusal, and a reader joined to the site's loopback group.

#include "srt_relay/ingest.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <srt/srt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/repeated_lines.hpp"
#include "common/runtime.hpp"
#include "config/data_dir.hpp"
#include "peplink/config.hpp"
#include "peplink/peer_match.hpp"
#include "srt/socket.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/multicast.hpp"
#include "common/named_task_registry.hpp"
#include "support/byte_view.hpp"
#include "support/library_leaks.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"
#include "support/eventually.hpp"
#include "support/fabric_peers.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
using test::bytes;
namespace ip = asio::ip;
using asio::awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

using testing::eventually;

// Whether some socket of this host has UDP port `port` bound. Read from the
// kernel's table, so that looking never takes the port from the ingest.
bool udp_port_bound(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

// Everything published on one loopback group while it lives, read into a
// buffer larger than the fabric's datagrams so that an oversized one would
// show; optionally also written to a file.
class GroupReader {
 public:
  explicit GroupReader(const MulticastGroup& group, std::optional<std::filesystem::path> file = std::nullopt) {
    auto socket = bind_multicast_receiver(io_.get_executor(), group);
    if (!socket) throw boost::system::system_error(socket.error());
    socket_.emplace(std::move(*socket));
    if (file) out_.open(*file, std::ios::binary);
    thread_ = std::thread([this] { run(); });
  }
  ~GroupReader() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& d : datagrams_) n += d.size();
    return n;
  }

 private:
  void run() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      pollfd p{socket_->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      error_code ec;
      const auto n = socket_->receive(asio::buffer(buffer), 0, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(buffer.data(), n);
      if (out_.is_open()) out_.write(buffer.data(), static_cast<std::streamsize>(n)).flush();
    }
    if (out_.is_open()) out_.close();
  }

  asio::io_context io_;
  std::optional<ip::udp::socket> socket_;
  std::ofstream out_;
  mutable std::mutex mutex_;
  std::vector<std::string> datagrams_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What ffprobe sees in an MPEG-TS file: "codec,width,height,packets".
std::string probe_video(const std::filesystem::path& file) {
  const auto report = file.string() + ".probe";
  {
    testing::PeerProcess probe({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width,height,nb_read_packets", "-of",
                                "csv=p=0", "-o", report, file.string()});
    eventually([&] { return !probe.running(); }, 60s);
  }
  // The stream may be listed twice (under its program too): the first line.
  const std::string text = test::read_file(report);
  return text.substr(0, text.find_first_of("\r\n"));
}

// ffmpeg encoding `seconds` of a test picture (none: until it is
// interrupted) to MPEG-TS in 1316-byte datagrams for `url`, and the same
// bytes into `reference` for comparison.
std::vector<std::string> ffmpeg_feed(const std::string& url, const std::filesystem::path& reference,
                                     std::optional<int> seconds = 3) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                "-i",     "testsrc=size=320x240:rate=25"};
  if (seconds) argv.insert(argv.end(), {"-t", std::to_string(*seconds)});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-map", "0:v", "-f", "tee",
                           "[f=mpegts]" + url + "|[f=mpegts]" + reference.string()});
  return argv;
}

// Each datagram holds whole MPEG-TS packets (188 bytes, sync byte 0x47).
void expect_whole_ts_packets(const std::vector<std::string>& datagrams) {
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    ASSERT_TRUE(!d.empty() && d.size() % 188 == 0 && d.size() <= kFabricDatagramMax)
        << "datagram " << i << " has " << d.size() << " bytes";
    for (std::size_t at = 0; at < d.size(); at += 188) {
      ASSERT_EQ(static_cast<unsigned char>(d[at]), 0x47) << "datagram " << i << " at " << at;
    }
  }
}

// Message i of `size` bytes, telling which one it is.
std::string message(int i, std::size_t size = 1316) {
  std::string m = "#" + std::to_string(i) + ";";
  m.resize(size, static_cast<char>('a' + i % 26));
  return m;
}

awaitable<std::pair<error_code, SrtSocket>> srt_call(std::uint16_t port, SrtSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  const SrtEndpoint remote(ip::address_v4::loopback(), port);
  auto [ec, socket] = co_await async_srt_connect(ex, remote, settings, asio::as_tuple(asio::use_awaitable));
  co_return std::pair<error_code, SrtSocket>(ec, std::move(socket));
}

// `count` MPEG-TS packets, each filled with its own number (below 0x40, so
// that no byte but a packet's first reads as a sync byte).
std::string numbered_packets(int count) {
  std::string stream;
  for (int p = 0; p < count; ++p) {
    std::string packet(188, static_cast<char>(p % 0x40));
    packet[0] = '\x47';
    stream += packet;
  }
  return stream;
}

void send_all(SrtSocket& socket, const std::vector<std::string>& messages) {
  for (const auto& m : messages) {
    for (;;) {
      const auto ec = socket.sender().send(bytes(m));
      if (ec != asio::error::would_block) {
        ASSERT_FALSE(ec) << ec.message();
        break;
      }
      // The send buffer is full: give the link a moment to drain it.
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Sends one message on a connection every 20 ms, as an encoder paces its
// output, from a thread of its own until it is stopped (or destroyed); counts
// the messages the library took.
class PacedSender {
 public:
  PacedSender(SrtSender sender, std::string m) : thread_([this, sender = std::move(sender), m = std::move(m)] {
    while (running_.load()) {
      if (!sender.send(bytes(m))) ++sent_;
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;
  ~PacedSender() { stop(); }

  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// An SRT caller that sends messages of up to 1456 bytes (SRT's live
// maximum), as srt-live-transmit does at its defaults; our own sockets keep
// to 1316. Blocking, on the test's thread.
class LongMessageCaller {
 public:
  explicit LongMessageCaller(std::uint16_t port) : socket_(srt_create_socket()) {
    const int payload = 1456;
    const int patience_ms = static_cast<int>(std::chrono::milliseconds(kSrtConnectTimeout).count());
    srt_setsockflag(socket_, SRTO_PAYLOADSIZE, &payload, sizeof payload);
    srt_setsockflag(socket_, SRTO_CONNTIMEO, &patience_ms, sizeof patience_ms);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = srt_connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != SRT_ERROR;
  }
  ~LongMessageCaller() { close(); }
  LongMessageCaller(const LongMessageCaller&) = delete;
  LongMessageCaller& operator=(const LongMessageCaller&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& message) {
    return srt_sendmsg2(socket_, message.data(), static_cast<int>(message.size()), nullptr) != SRT_ERROR;
  }
  void close() {
    if (socket_ != SRT_INVALID_SOCK) srt_close(std::exchange(socket_, SRT_INVALID_SOCK));
  }

 private:
  SRTSOCKET socket_;
  bool connected_ = false;
};

// What a relay of this process watching a group takes of it, in order.
class GroupWatchRecorder final : public DatagramSink {
 public:
  void received(std::span<const std::span<const std::byte>> datagrams) override {
    std::lock_guard lock(mutex_);
    for (const auto& d : datagrams) bytes_.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  void overflowed(std::uint64_t count) override { overflowed_ += count; }
  void failed(boost::system::error_code) override {}

  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::uint64_t overflowed() const { return overflowed_.load(); }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::atomic<std::uint64_t> overflowed_{0};
};

class IngestNetTest : public ::testing::Test {
 protected:
  IngestNetTest() { testing::keep_library_leak_suppressions(); }
  ~IngestNetTest() override {
    registry.stop_all();
    runtime.shutdown();
  }

  static Source site(std::uint32_t index, Protocol protocol) {
    Source s;
    s.id = "site-" + std::to_string(index);
    s.name = "Site " + std::to_string(index);
    s.index = index;
    s.protocol = protocol;
    return s;
  }

  // The context the ingests get: the fixture's tables, and the Peplink
  // match when a Peplink state is given.
  RelayContext context(std::optional<PeplinkState> peplink = std::nullopt) const {
    RelayContext c;
    c.telemetry = RelayTelemetry{tracker, traffic, diagnostics, srt_stats, OnAirTable{}};
    c.events = events;
    c.timings.read_late_after = testing::kPatientLateRead;
    c.peer_identified = peplink_peer_identifier(std::move(peplink), links, events, pool);
    return c;
  }

  awaitable<void> body(const Source& s, RelayContext c) {
    if (s.protocol == Protocol::Srt) return srt_source_ingest(s, std::move(c));
    return udp_source_ingest(s, std::move(c));
  }

  void start(const Source& s, RelayContext c) { ASSERT_TRUE(registry.start(s.id, body(s, std::move(c)))); }
  void start(const Source& s) { start(s, context()); }

  // Starts the ingest and waits until its listener holds the port.
  void start_bound(const Source& s, RelayContext c) {
    start(s, std::move(c));
    ASSERT_TRUE(eventually([&] { return udp_port_bound(ingest_port(s.index)); }));
  }
  void start_bound(const Source& s) { start_bound(s, context()); }

  // Waits until every step of the key's `count`th connection has run (the
  // diagnostics are the last).
  bool connected(const std::string& key, std::uint32_t count = 1) {
    return eventually([&] { return tracker.is_connected(key) && diagnostics.get(key).reconnect_count == count; });
  }

  // Waits until every disconnect step of the key's last connection has run.
  bool disconnected(const std::string& key, std::chrono::seconds limit = 10s) {
    return eventually(
        [&] {
          const auto d = diagnostics.get(key);
          return !tracker.is_connected(key) && d.last_connected && d.last_disconnected &&
                 *d.last_disconnected >= *d.last_connected;
        },
        limit);
  }

  bool finished(const std::string& key) { return registry.handle(key).is_finished(); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events.snapshot()) out.push_back(e.message);
    return out;
  }

  // The events of one site.
  std::vector<std::string> messages_of(const Source& s) const {
    std::vector<std::string> out;
    const auto label = "Source " + s.name;
    for (auto& m : messages()) {
      if (m.starts_with(label + " ") || m.starts_with(label + ":")) out.push_back(m);
    }
    return out;
  }

  std::pair<error_code, SrtSocket> call(std::uint16_t port, SrtSettings settings = {}) {
    return asio::co_spawn(asio::make_strand(runtime.executor()), srt_call(port, std::move(settings)),
                          asio::use_future)
        .get();
  }

  std::string log_text() const {
    std::istringstream in(vantorelle::test::log_text());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::ScopedProgramData data;
  Runtime runtime{2, 4};
  NamedTaskRegistry registry{runtime.executor()};
  ConnectionTracker tracker;
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  SrtSocketStats srt_stats;
  PeplinkLinks links;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
};

TEST_F(IngestNetTest, AnFfmpegStreamOverSrtComesOutWholeOnTheSiteGroup) {
  auto s = site(231, Protocol::Srt);
  s.srt_latency_ms = 200;
  s.srt_passphrase = "ingest secret 231";
  const auto file = data.base() / "srt.ts";
  const auto reference = data.base() / "srt-sent.ts";
  GroupReader reader(MulticastGroup::site(231), file);
  // What the group carries before the feed is stopped: 100 packets, enough
  // to probe.
  constexpr std::uint64_t kEnough = 100 * 188;
  start_bound(s);

  {
    // FFmpeg's own 3 s for the handshake, which a loaded machine misses, is
    // given the time our calls take (its data then went nowhere). It feeds
    // until the statistics are seen and the group has carried a good part
    // of a second of it: a short feed could end on a loaded machine before
    // the ingest had served it for a second.
    testing::PeerProcess ffmpeg(ffmpeg_feed("srt://127.0.0.1:5231?mode=caller&pkt_size=1316&latency=200000&passphrase=" +
                                                *s.srt_passphrase +
                                                "&connect_timeout=" + std::to_string(kSrtConnectTimeout.count()),
                                            reference, std::nullopt));
    ASSERT_TRUE(connected("site-231"));
    // The statistics forwarder samples once a second while the feed runs.
    ASSERT_TRUE(eventually(
        [&] { return srt_stats.get("site-231").has_value() && reader.bytes() >= kEnough; }, 60s));
    EXPECT_TRUE(traffic.get("site-231").connected_since.has_value());
    ffmpeg.interrupt();
    ASSERT_TRUE(eventually([&] { return !ffmpeg.running(); }, 60s));
  }
  // ffmpeg closed its connection on leaving.
  ASSERT_TRUE(disconnected("site-231"));
  ASSERT_TRUE(eventually([&] { return reader.count() == traffic.get("site-231").packets_total; }));

  const auto counted = traffic.get("site-231");
  EXPECT_EQ(counted.bytes_total, reader.bytes());
  EXPECT_FALSE(counted.connected_since.has_value());
  expect_whole_ts_packets(reader.datagrams());
  // What came out is exactly what ffmpeg sent, from its start. A live SRT
  // close drops what either side still held (the receiver its latency's
  // worth, a busy machine's stalls more), so how much of the tail is
  // missing is the machine's, not the ingest's.
  const auto sent = test::read_file(reference);
  const auto received = test::read_file(file);
  EXPECT_GE(received.size(), kEnough);
  EXPECT_TRUE(sent.starts_with(received)) << received.size() << " of " << sent.size() << " bytes";
  const auto probed = probe_video(file);
  EXPECT_TRUE(probed.starts_with("h264,320,240,")) << probed;

  EXPECT_EQ(messages(), (std::vector<std::string>{"Source Site 231 connected", "Source Site 231 disconnected"}));
  const auto diag = diagnostics.get("site-231");
  EXPECT_EQ(diag.reconnect_count, 1u);
  EXPECT_TRUE(diag.last_connected.has_value());
  EXPECT_TRUE(diag.last_disconnected.has_value());
  EXPECT_FALSE(diag.last_error.has_value());
  EXPECT_FALSE(finished("site-231"));
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(links.device_for_site("site-231"), std::nullopt);
}

TEST_F(IngestNetTest, AnFfmpegStreamOverUdpComesOutWholeAndTwoSecondsOfSilenceDisconnect) {
  const auto s = site(240, Protocol::UdpMpegTs);
  const auto file = data.base() / "udp.ts";
  const auto reference = data.base() / "udp-sent.ts";
  GroupReader reader(MulticastGroup::site(240), file);
  // A relay of this process (a slot push, a UDP output) watching the group
  // takes the same stream, once.
  auto recorder = std::make_shared<GroupWatchRecorder>();
  auto watch = watch_group(datagram_pump(runtime.executor()), MulticastGroup::site(240), recorder, 0);
  ASSERT_TRUE(watch) << watch.error().message();
  start_bound(s);

  {
    testing::PeerProcess ffmpeg(ffmpeg_feed("udp://127.0.0.1:5240?pkt_size=1316", reference));
    ASSERT_TRUE(connected("site-240"));
    EXPECT_TRUE(traffic.get("site-240").connected_since.has_value());
    ASSERT_TRUE(eventually([&] { return !ffmpeg.running(); }, 60s));
  }
  ASSERT_TRUE(disconnected("site-240"));
  ASSERT_TRUE(eventually([&] { return reader.count() == traffic.get("site-240").packets_total; }));

  EXPECT_EQ(traffic.get("site-240").bytes_total, reader.bytes());
  expect_whole_ts_packets(reader.datagrams());
  const auto sent = test::read_file(reference);
  const auto received = test::read_file(file);
  EXPECT_TRUE(received == sent) << received.size() << " bytes came out, " << sent.size() << " were sent";
  EXPECT_TRUE(recorder->bytes() == sent) << recorder->bytes().size() << " bytes reached the watch, " << sent.size()
                                         << " were sent";
  EXPECT_EQ(recorder->overflowed(), 0u);
  const auto probed = probe_video(file);
  EXPECT_TRUE(probed.starts_with("h264,320,240,")) << probed;
  EXPECT_EQ(messages(), (std::vector<std::string>{"Source Site 240 connected", "Source Site 240 disconnected"}));
  const auto diag = diagnostics.get("site-240");
  EXPECT_EQ(diag.reconnect_count, 1u);
  EXPECT_TRUE(diag.last_connected.has_value());
  EXPECT_TRUE(diag.last_disconnected.has_value());
  EXPECT_FALSE(finished("site-240"));
}

// A site that cuts its feed where it likes, then pauses: what its last
// message left over of whole packets goes on once it has waited the hold;
// the start of a packet waits for the rest until the sender has gone, and
// is then dropped, as the diagnostics say: no reader can use part of a
// packet.
TEST_F(IngestNetTest, WhatAReCutFeedLeavesOverGoesOnWhenTheSitePausesAndTheRestWhenItHasGone) {
  // 16 packets, sent as 1456 + 1456 bytes: the second message ends in
  // packet 14, whole, and 92 bytes of packet 15.
  const std::string stream = numbered_packets(16);
  const std::vector<std::string> sent{stream.substr(0, 1456), stream.substr(1456, 1456)};
  const std::size_t whole = 15 * 188;
  // The SRT library starts on this thread, which calls it itself.
  install_srt_reactors(runtime.io_context());

  for (const Protocol protocol : {Protocol::Srt, Protocol::UdpMpegTs}) {
    const auto s = site(protocol == Protocol::Srt ? 237 : 238, protocol);
    SCOPED_TRACE(s.id);
    GroupReader reader(MulticastGroup::site(s.index));
    auto c = context();
    // Long enough to look at what the pause let through before a UDP
    // sender counts as gone.
    c.timings.udp_silence = 3s;
    start_bound(s, c);
    const auto received = [&] {
      std::string all;
      for (const auto& d : reader.datagrams()) all += d;
      return all;
    };

    if (protocol == Protocol::Srt) {
      LongMessageCaller caller(ingest_port(s.index));
      ASSERT_TRUE(caller.connected()) << srt_getlasterror_str();
      for (const auto& m : sent) ASSERT_TRUE(caller.send(m)) << srt_getlasterror_str();
      ASSERT_TRUE(eventually([&] { return received() == stream.substr(0, whole); })) << received().size();
      caller.close();
    } else {
      asio::io_context io;
      ip::udp::socket sender(io, {ip::address_v4::loopback(), 0});
      for (const auto& m : sent) sender.send_to(asio::buffer(m), {ip::address_v4::loopback(), ingest_port(s.index)});
      ASSERT_TRUE(eventually([&] { return received() == stream.substr(0, whole); })) << received().size();
    }
    ASSERT_TRUE(disconnected(s.id));
    EXPECT_EQ(diagnostics.get(s.id).last_error, "dropped 1 packet cut short: the rest never came");
    EXPECT_EQ(received(), stream.substr(0, whole));
    // In full datagrams but for what the pause let go.
    std::vector<std::size_t> sizes;
    for (const auto& d : reader.datagrams()) sizes.push_back(d.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1316, 1316, 188}));
  }
}

// A site's message lost on the way: no reader gets part of a packet (none
// can use it, and a station that takes whole packets takes it for garbage).
// The start of the packet it cut short, the end of the one the next message
// begins with, and the start of one the site's end leaves are dropped and
// counted; the packets between go on in full datagrams.
TEST_F(IngestNetTest, PacketsThatALostMessageCutShortReachNoReaderAndAreCounted) {
  const std::string stream = numbered_packets(24);
  // Of three 1456-byte messages, the second is lost: the first ends 140
  // bytes into packet 7, the third begins 96 bytes before packet 16 and ends
  // 44 bytes into packet 23.
  const std::vector<std::string> sent{stream.substr(0, 1456), stream.substr(2912, 1456)};
  const std::string expected = stream.substr(0, 7 * 188) + stream.substr(16 * 188, 7 * 188);
  install_srt_reactors(runtime.io_context());

  for (const Protocol protocol : {Protocol::Srt, Protocol::UdpMpegTs}) {
    const auto s = site(protocol == Protocol::Srt ? 243 : 244, protocol);
    SCOPED_TRACE(s.id);
    GroupReader reader(MulticastGroup::site(s.index));
    start_bound(s, context());
    const auto received = [&] {
      std::string all;
      for (const auto& d : reader.datagrams()) all += d;
      return all;
    };
    const auto said = [&](const char* text) {
      return eventually([&] { return diagnostics.get(s.id).last_error == text; });
    };

    std::optional<LongMessageCaller> caller;
    asio::io_context io;
    ip::udp::socket sender(io, {ip::address_v4::loopback(), 0});
    if (protocol == Protocol::Srt) {
      caller.emplace(ingest_port(s.index));
      ASSERT_TRUE(caller->connected()) << srt_getlasterror_str();
      for (const auto& m : sent) ASSERT_TRUE(caller->send(m)) << srt_getlasterror_str();
    } else {
      for (const auto& m : sent) sender.send_to(asio::buffer(m), {ip::address_v4::loopback(), ingest_port(s.index)});
    }
    ASSERT_TRUE(eventually([&] { return received() == expected; })) << received().size();
    EXPECT_TRUE(said("dropped 2 packets cut short: the rest never came")) << diagnostics.get(s.id).last_error.value_or("");
    if (caller) caller->close();
    ASSERT_TRUE(disconnected(s.id));
    EXPECT_TRUE(said("dropped 1 packet cut short: the rest never came")) << diagnostics.get(s.id).last_error.value_or("");
    EXPECT_EQ(received(), expected);
    std::vector<std::size_t> sizes;
    for (const auto& d : reader.datagrams()) sizes.push_back(d.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1316, 1316}));
  }
}

TEST_F(IngestNetTest, OneSrtCallerIsServedAtATimeWhateverItsStreamId) {
  // The site and its callers have a second's latency: the ingest drops what
  // it reads more than the site's latency and a second after its time, and
  // on a machine so busy that the test's caller and the ingest run over a
  // second late, the messages are still on time instead of dropped.
  auto s = site(232, Protocol::Srt);
  s.srt_latency_ms = 1000;
  GroupReader reader(MulticastGroup::site(232));
  // A first caller that is slow to send must not be taken over here.
  auto patient = context();
  patient.timings.takeover_after = std::chrono::seconds(60);
  patient.timings.takeover_after_from_same_peer = std::chrono::seconds(60);
  start_bound(s, patient);

  auto [first_error, first] = call(5232, {1000, std::nullopt, "any/stream id=at all"});
  ASSERT_FALSE(first_error) << first_error.message();
  ASSERT_TRUE(connected("site-232"));

  // While the first is served, another caller is told the site is taken,
  // and the refusal is said where an operator looks: the log (once, however
  // often the caller tries) and the site's last error.
  const std::string refusal =
      "Source Site 232 refused a caller from 127.0.0.1: the site is taken by a connection from that address that "
      "delivered data less than 60000 ms ago";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [second_error, second] = call(5232, {std::nullopt, std::nullopt, "site-232"});
    EXPECT_EQ(second_error, srt_rejection(1409)) << second_error.message();
    EXPECT_FALSE(second.is_open());
    ASSERT_TRUE(eventually([&] { return diagnostics.get("site-232").last_error == refusal; }))
        << diagnostics.get("site-232").last_error.value_or("");
  }

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(message(i));
  send_all(first, sent);
  ASSERT_TRUE(eventually([&] { return reader.count() == sent.size(); }))
      << reader.count() << " of " << sent.size() << "; " << diagnostics.get("site-232").last_error.value_or("");
  EXPECT_EQ(reader.datagrams(), sent);
  // Each message is counted right after it is published.
  ASSERT_TRUE(eventually([&] { return traffic.get("site-232").packets_total == 20u; }));
  EXPECT_EQ(traffic.get("site-232").bytes_total, 20u * 1316u);

  first.close();
  ASSERT_TRUE(disconnected("site-232"));
  EXPECT_EQ(traffic.get("site-232").packets_total, 20u);

  // Once the first has ended, the next caller is taken, and its counters
  // start from zero.
  auto [third_error, third] = call(5232, {1000, std::nullopt, std::nullopt});
  ASSERT_FALSE(third_error) << third_error.message();
  ASSERT_TRUE(connected("site-232", 2));
  EXPECT_EQ(traffic.get("site-232").packets_total, 0u);
  send_all(third, {message(100, 188)});
  ASSERT_TRUE(eventually([&] { return traffic.get("site-232").packets_total == 1u; }));
  EXPECT_EQ(traffic.get("site-232").bytes_total, 188u);

  EXPECT_EQ(messages(), (std::vector<std::string>{"Source Site 232 connected", "Source Site 232 disconnected",
                                                  "Source Site 232 connected"}));
  EXPECT_EQ(log_text(), refusal + "\n");
}

TEST_F(IngestNetTest, AnEncoderThatComesBackTakesOverItsQuietConnectionAtOnce) {
  // Every caller here calls from 127.0.0.1, as the served one does: the
  // second case shows that the encoder's own address has its own, shorter
  // threshold, while others wait for the general one. The thresholds are
  // longer than the product's: a link that delivers is refused a takeover
  // only while its messages reach the group more often than that, and on a
  // saturated machine the relay's threads stall now and then for seconds.
  struct Case {
    std::uint32_t index;
    std::chrono::milliseconds from_others;
    std::chrono::milliseconds from_same_peer;
  } cases[] = {{250, 5s, 5s}, {251, 60s, 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto s = site(c.index, Protocol::Srt);
    const auto port = ingest_port(c.index);
    const std::string key = s.id;
    GroupReader reader(MulticastGroup::site(c.index));
    auto quick = context();
    quick.timings.takeover_after = c.from_others;
    quick.timings.takeover_after_from_same_peer = c.from_same_peer;
    start_bound(s, quick);
    const auto delivery = [&] {
      return std::to_string(reader.count()) + " reached the group; " + diagnostics.get(key).last_error.value_or("");
    };

    // The encoder's first link: it sends, then goes silent without closing,
    // as a link does when a cellular modem drops it.
    auto [first_error, first] = call(port);
    ASSERT_FALSE(first_error) << first_error.message();
    ASSERT_TRUE(connected(key));
    send_all(first, {message(1)});
    ASSERT_TRUE(eventually([&] { return reader.count() == 1; })) << delivery();

    // While the first link delivers, a second caller is refused. The call is
    // made once the link's paced messages reach the group (they come a
    // latency after they are sent, and until then the link is as quiet as
    // it was since its first message), and the link goes on delivering for
    // as long as the call takes, so that a slow handshake on a busy machine
    // still meets a live link.
    PacedSender pacer(first.sender(), message(2));
    ASSERT_TRUE(eventually([&] { return reader.count() > 1; })) << delivery();
    auto [busy_error, busy] = call(port);
    pacer.stop();
    EXPECT_EQ(busy_error, srt_rejection(1409)) << busy_error.message();
    ASSERT_TRUE(eventually([&] { return reader.count() == 1 + pacer.sent(); }))
        << delivery() << " of " << 1 + pacer.sent();

    // ...but once it has been quiet for the takeover time (counted from its
    // last message reaching the group), the encoder's new link is served at
    // once. Waits out the takeover time, the rule under test.
    std::this_thread::sleep_for(c.from_same_peer + 500ms);
    auto [again_error, again] = call(port);
    ASSERT_FALSE(again_error) << again_error.message();
    ASSERT_TRUE(connected(key, 2));
    send_all(again, {message(3)});
    ASSERT_TRUE(eventually([&] { return reader.count() == 2 + pacer.sent(); })) << delivery();
    EXPECT_EQ(reader.datagrams().back(), message(3));
    const std::string label = "Source Site " + std::to_string(c.index);
    EXPECT_NE(log_text().find(label + ": a new caller takes over from a connection that had gone quiet"),
              std::string::npos)
        << log_text();
    (void)registry.stop(key);
  }
}

TEST_F(IngestNetTest, ACallerThatVanishesIsNoticedAndRecorded) {
  const auto s = site(233, Protocol::Srt);
  GroupReader reader(MulticastGroup::site(233));
  start_bound(s);

  const auto udp_in = testing::free_udp_port();
  auto peer = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
      "srt-live-transmit", "-q", "-loglevel:fatal", "udp://127.0.0.1:" + std::to_string(udp_in),
      "srt://127.0.0.1:5233?latency=120"});
  ASSERT_TRUE(connected("site-233"));

  asio::io_context io;
  ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
  ASSERT_TRUE(eventually([&] {
    const auto m = message(1);
    out.send_to(asio::buffer(m), {ip::address_v4::loopback(), udp_in});
    return reader.count() > 0;
  }));
  for (const auto& d : reader.datagrams()) EXPECT_EQ(d, message(1));

  // Killed: it says nothing, the connection just goes quiet.
  peer.reset();
  ASSERT_TRUE(disconnected("site-233", 30s));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Source Site 233 connected", "Source Site 233 disconnected"}));
  const auto diag = diagnostics.get("site-233");
  EXPECT_EQ(diag.reconnect_count, 1u);
  EXPECT_TRUE(diag.last_disconnected.has_value());
  EXPECT_FALSE(traffic.get("site-233").connected_since.has_value());
  EXPECT_EQ(log_text(), "");

  // The ingest listens again.
  auto [again_error, again] = call(5233);
  EXPECT_FALSE(again_error) << again_error.message();
  EXPECT_TRUE(connected("site-233", 2));
}

// SRT refuses these callers inside its handshake; the site used to stay
// Offline with no word of why anywhere but on the encoder.
TEST_F(IngestNetTest, CallersWithoutTheSitePassphraseAreRefusedAndTheRefusalIsSaid) {
  auto s = site(234, Protocol::Srt);
  s.srt_passphrase = "the right secret 234";
  start_bound(s);

  struct Case {
    const char* name;
    std::optional<std::string> passphrase;
    int reason;
    std::string why;
  } cases[] = {
      {"wrong passphrase", "a wrong secret 234", SRT_REJ_BADSECRET, "its passphrase is not the site's"},
      {"no passphrase", std::nullopt, SRT_REJ_UNSECURE, "it sent no passphrase, and the site has one"},
  };
  // What is checked is the listener's answer. On a loaded machine the SRT
  // library can take longer than a call waits to answer once it has refused
  // a wrong key (it is busy with that caller for a while): a call that got
  // no answer is made again, as an encoder would.
  const auto answered_call = [&](const SrtSettings& settings) {
    for (int attempt = 1;; ++attempt) {
      auto result = call(5234, settings);
      if (result.first != srt_rejection(SRT_REJ_TIMEOUT) || attempt == 6) return result;
    }
  };
  std::vector<std::string> said;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ec, socket] = answered_call({std::nullopt, c.passphrase, std::nullopt});
    EXPECT_EQ(ec, srt_rejection(c.reason)) << ec.message();
    EXPECT_FALSE(socket.is_open());
    said.push_back("Source Site 234 refused a caller from 127.0.0.1: " + c.why);
    EXPECT_TRUE(eventually([&] { return diagnostics.get("site-234").last_error == said.back(); }))
        << diagnostics.get("site-234").last_error.value_or("");
  }
  EXPECT_FALSE(tracker.is_connected("site-234"));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(diagnostics.get("site-234").reconnect_count, 0u);
  // The last error is written after the log line.
  EXPECT_EQ(test::log_lines(), said);

  auto [ec, socket] = answered_call({std::nullopt, "the right secret 234", std::nullopt});
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(connected("site-234"));

  const auto log = log_text();
  EXPECT_EQ(log.find("secret 234"), std::string::npos) << log;
}

// A real encoder (srt-live-transmit) calls again as soon as it is refused,
// many times a second. Each refusal for a passphrase that does not fit is
// said with the caller's address, and once however often it comes. The
// three sites are called at once.
TEST_F(IngestNetTest, ARealEncoderRefusedForItsPassphraseIsSaidOnceWhileItRedials) {
  struct Case {
    const char* name;
    std::uint32_t index;
    std::optional<std::string> site_passphrase;
    std::string caller_query;
    std::string why;
  } cases[] = {
      {"no passphrase for an encrypted site", 237, "site-secret-237", "",
       "it sent no passphrase, and the site has one"},
      {"a wrong passphrase", 243, "site-secret-243", "?passphrase=encoder-secret-243",
       "its passphrase is not the site's"},
      {"a passphrase for a site without", 244, std::nullopt, "?passphrase=encoder-secret-244",
       "it sent a passphrase, and the site has none"},
  };
  std::vector<std::unique_ptr<testing::RedialingSrtCaller>> encoders;
  for (const auto& c : cases) {
    auto s = site(c.index, Protocol::Srt);
    s.srt_passphrase = c.site_passphrase;
    start_bound(s);
    encoders.push_back(std::make_unique<testing::RedialingSrtCaller>(
        "udp://127.0.0.1:" + std::to_string(testing::free_udp_port()),
        "srt://127.0.0.1:" + std::to_string(ingest_port(c.index)) + c.caller_query,
        data.base() / (s.id + "-encoder.txt")));
  }
  // Refused again and again. (On a saturated machine a caller with a
  // wrong passphrase may wait out its own time limit now and then rather
  // than hear the refusal.)
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(encoders.begin(), encoders.end(), [](auto& e) { return e->refusals() >= 3; }); },
      180s))
      << encoders[0]->refusals() << ", " << encoders[1]->refusals() << ", " << encoders[2]->refusals();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto key = "site-" + std::to_string(c.index);
    const std::string text = "Source Site " + std::to_string(c.index) + " refused a caller from 127.0.0.1: " + c.why;
    // Written to the log before it is recorded as the last error.
    EXPECT_TRUE(eventually([&] { return diagnostics.get(key).last_error == text; }))
        << diagnostics.get(key).last_error.value_or("");
    const auto lines = test::log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << log_text();
    EXPECT_FALSE(tracker.is_connected(key));
  }
  EXPECT_TRUE(messages().empty());
  const auto log = log_text();
  EXPECT_EQ(log.find("secret-2"), std::string::npos) << log;
}

TEST_F(IngestNetTest, APassphraseOutsideTenTo79BytesFailsTheBindAndNothingListens) {
  for (const std::size_t length : {5u, 9u, 80u}) {
    SCOPED_TRACE(length);
    vantorelle::test::clear_log();
    auto s = site(235, Protocol::Srt);
    s.srt_passphrase = std::string(length, 'k');
    auto quick = context();
    quick.timings.bind_retry_delay = 10ms;
    start(s, quick);
    ASSERT_TRUE(eventually([&] { return finished("site-235"); }));
    EXPECT_EQ(test::log_lines(), std::vector<std::string>{"source ingest listener failed to bind 0.0.0.0:5235: "
                                                          "passphrase must be 10 to 79 bytes"});
    EXPECT_EQ(diagnostics.get("site-235").last_error,
              "listener failed to bind 0.0.0.0:5235: passphrase must be 10 to 79 bytes");
    EXPECT_FALSE(udp_port_bound(5235));
    EXPECT_EQ(log_text().find(*s.srt_passphrase), std::string::npos);
  }
}

// An address that is not available is retried, and for SRT a port in use too:
// the SRT library frees a closed listener's port from its own thread a moment
// after the close, so a restarted ingest may find it still taken. However
// often it is tried, the failure is one log line (and one a minute while it
// goes on).
TEST_F(IngestNetTest, BindFailuresAreLoggedOnceAndOnlyPassingOnesAreRetried) {
  asio::io_context io;
  ip::udp::socket taken(io, {ip::address_v4::any(), 5236});
  struct Case {
    Protocol protocol;
    const char* address;
    bool retried;
    const char* log;
    const char* error;
  } cases[] = {
      {Protocol::Srt, "0.0.0.0", true, "source ingest listener failed to bind 0.0.0.0:5236: Address already in use",
       "listener failed to bind 0.0.0.0:5236: Address already in use"},
      {Protocol::UdpMpegTs, "0.0.0.0", false,
       "UDP source ingest listener failed to bind 0.0.0.0:5236: Address already in use",
       "listener failed to bind 0.0.0.0:5236: Address already in use"},
      {Protocol::Srt, "192.0.2.1", true,
       "source ingest listener failed to bind 192.0.2.1:5236: Cannot assign requested address",
       "listener failed to bind 192.0.2.1:5236: Cannot assign requested address"},
      {Protocol::UdpMpegTs, "192.0.2.1", true,
       "UDP source ingest listener failed to bind 192.0.2.1:5236: Cannot assign requested address",
       "listener failed to bind 192.0.2.1:5236: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    vantorelle::test::clear_log();
    diagnostics.remove("site-236");
    auto options = context();
    options.listen_address = ip::make_address_v4(c.address);
    // Retried: 29 waits of 10 ms before the 30th failure ends the ingest. Not
    // retried: it ends at once, long before a first wait of a minute is over.
    options.timings.bind_retry_delay = c.retried ? 10ms : 60s;
    const auto started = std::chrono::steady_clock::now();
    start(site(236, c.protocol), options);
    ASSERT_TRUE(eventually([&] { return finished("site-236"); }));
    if (c.retried) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 29 * 10ms);
    }
    EXPECT_EQ(test::log_lines(), std::vector<std::string>{c.log});
    EXPECT_EQ(diagnostics.get("site-236").last_error, c.error);
    EXPECT_FALSE(tracker.is_connected("site-236"));
  }
}

TEST_F(IngestNetTest, AbortingAnIngestFreesItsPortAtOnceAndRecordsNoDisconnect) {
  for (const auto protocol : {Protocol::Srt, Protocol::UdpMpegTs}) {
    SCOPED_TRACE(json::variant_name(protocol));
    auto s = site(protocol == Protocol::Srt ? 238 : 239, protocol);
    const auto port = ingest_port(s.index);
    start_bound(s);
    // A live connection at the time of the abort.
    std::optional<SrtSocket> caller;
    asio::io_context io;
    ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
    if (protocol == Protocol::Srt) {
      auto [ec, socket] = call(port);
      ASSERT_FALSE(ec) << ec.message();
      caller.emplace(std::move(socket));
    } else {
      out.send_to(asio::buffer(message(0)), {ip::address_v4::loopback(), port});
    }
    ASSERT_TRUE(connected(s.id));

    auto restart = [&]() -> awaitable<void> {
      auto taken = registry.take(s.id);
      EXPECT_TRUE(taken.has_value());
      if (taken) co_await taken->finished();
      EXPECT_TRUE(registry.start(s.id, body(s, context())).has_value());
    };
    asio::co_spawn(runtime.executor(), restart(), asio::use_future).get();
    ASSERT_TRUE(eventually([&] { return udp_port_bound(port); }));
    EXPECT_FALSE(finished(s.id));
    EXPECT_EQ(log_text(), "");

    // The abort ran no disconnect steps; its stopper clears the tracker.
    EXPECT_TRUE(tracker.is_connected(s.id));
    EXPECT_EQ(messages_of(s), std::vector<std::string>{"Source " + s.name + " connected"});
    EXPECT_TRUE(traffic.get(s.id).connected_since.has_value());
    EXPECT_FALSE(diagnostics.get(s.id).last_disconnected.has_value());
    tracker.set_connected(s.id, false);

    // The new ingest serves.
    if (protocol == Protocol::Srt) {
      auto [ec, socket] = call(port);
      EXPECT_FALSE(ec) << ec.message();
      caller.emplace(std::move(socket));
    } else {
      out.send_to(asio::buffer(message(1)), {ip::address_v4::loopback(), port});
    }
    EXPECT_TRUE(connected(s.id, 2));
  }
}

TEST_F(IngestNetTest, UdpSenderThatPausesIsDisconnectedThenConnectedAgainWithFreshCounters) {
  const auto s = site(241, Protocol::UdpMpegTs);
  GroupReader reader(MulticastGroup::site(241));
  // A silence of 300 ms stands for the Part's 2 s.
  auto quick = context();
  quick.timings.udp_silence = 300ms;
  start_bound(s, quick);
  asio::io_context io;
  ip::udp::socket a(io, {ip::address_v4::loopback(), 0});
  ip::udp::socket b(io, {ip::address_v4::loopback(), 0});
  const ip::udp::endpoint ingest(ip::address_v4::loopback(), 5241);

  // Two senders merge into one feed.
  for (int i = 0; i < 10; ++i) (i % 2 ? a : b).send_to(asio::buffer(message(i)), ingest);
  const auto last_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return reader.count() == 10; }));
  ASSERT_TRUE(eventually([&] { return traffic.get("site-241").packets_total == 10u; }));
  EXPECT_TRUE(tracker.is_connected("site-241"));

  ASSERT_TRUE(disconnected("site-241"));
  // Not before the silence has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - last_sent, 290ms);
  EXPECT_EQ(traffic.get("site-241").packets_total, 10u);
  EXPECT_FALSE(traffic.get("site-241").connected_since.has_value());

  for (int i = 0; i < 3; ++i) a.send_to(asio::buffer(message(20 + i)), ingest);
  ASSERT_TRUE(eventually([&] { return reader.count() == 13; }));
  EXPECT_TRUE(connected("site-241", 2));
  ASSERT_TRUE(eventually([&] { return traffic.get("site-241").packets_total == 3u; }));
  EXPECT_EQ(traffic.get("site-241").bytes_total, 3u * 1316u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Source Site 241 connected", "Source Site 241 disconnected",
                                                  "Source Site 241 connected"}));
}

TEST_F(IngestNetTest, OversizedUdpDatagramsAreDroppedWholeAndTheIngestGoesOn) {
  const auto s = site(242, Protocol::UdpMpegTs);
  GroupReader reader(MulticastGroup::site(242));
  start_bound(s);
  asio::io_context io;
  ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
  const ip::udp::endpoint ingest(ip::address_v4::loopback(), 5242);

  const std::vector<std::string> sent{
      "not MPEG-TS at all", message(1, 3000), message(2, 2048), message(3, 2049), message(4, 60000), message(5),
      std::string(1, '\0')};
  for (const auto& d : sent) out.send_to(asio::buffer(d), ingest);
  // A datagram of 2048 bytes goes on whole, in two: no output takes more
  // than 1316 bytes at a time.
  const std::vector<std::string> forwarded{sent[0], sent[2].substr(0, 1316), sent[2].substr(1316), sent[5],
                                           sent[6]};
  ASSERT_TRUE(eventually([&] { return reader.count() == forwarded.size(); }));
  EXPECT_EQ(reader.datagrams(), forwarded);
  // Counted as the site sent them.
  ASSERT_TRUE(eventually([&] { return traffic.get("site-242").packets_total == 4u; }));
  EXPECT_EQ(traffic.get("site-242").bytes_total, 18u + 2048u + 1316u + 1u);
  const auto from = std::to_string(out.local_endpoint().port());
  EXPECT_EQ(diagnostics.get("site-242").last_error,
            "dropped a datagram of 60000 bytes from 127.0.0.1:" + from + ": longer than 2048 bytes");
  EXPECT_FALSE(finished("site-242"));

  // And it goes on.
  out.send_to(asio::buffer(message(6)), ingest);
  ASSERT_TRUE(eventually([&] { return reader.count() == forwarded.size() + 1; }));
  EXPECT_EQ(reader.datagrams().back(), message(6));
  EXPECT_EQ(log_text(), "");
}

// a UDP ingest had the system's default receive buffer and counted
// nothing the kernel dropped: on a busy machine a site lost datagrams with
// nothing to show for it.
TEST_F(IngestNetTest, DatagramsTheKernelDropsForAUdpIngestThatFellBehindAreRecordedAndLogged) {
  vantorelle::test::clear_log();
  const auto s = site(248, Protocol::UdpMpegTs);
  auto held_up = context();
  held_up.timings.udp_silence = 30s;
  // While `holding`, the ingest's task stops at its next read, as on a
  // machine too busy to run it, until let go.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
  };
  auto hold = std::make_shared<Hold>();
  held_up.udp_receive_fault = [hold]() -> error_code {
    std::unique_lock lock(hold->mutex);
    if (hold->holding) {
      hold->held = true;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return !hold->holding; });
      hold->held = false;
    }
    return {};
  };
  start_bound(s, held_up);
  asio::io_context io;
  ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
  const ip::udp::endpoint ingest(ip::address_v4::loopback(), 5248);
  std::uint64_t sent = 0;
  const auto send = [&] {
    out.send_to(asio::buffer(message(static_cast<int>(sent))), ingest);
    ++sent;
  };
  send();
  ASSERT_TRUE(connected("site-248"));

  {
    std::unique_lock lock(hold->mutex);
    hold->holding = true;
  }
  send();
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, 10s, [&] { return hold->held; }));
  }
  // Far more than 2 MiB of buffer holds.
  for (int i = 0; i < 20000; ++i) send();
  {
    std::unique_lock lock(hold->mutex);
    hold->holding = false;
  }
  hold->changed.notify_all();

  // The kernel tells the count with the datagrams that follow.
  const std::string prefix = "fell behind: the kernel dropped ";
  const std::string suffix = " datagrams its receive buffer could not hold";
  ASSERT_TRUE(eventually([&] {
    send();
    return diagnostics.get("site-248").last_error.has_value();
  }));
  const std::string said = *diagnostics.get("site-248").last_error;
  ASSERT_TRUE(said.starts_with(prefix) && said.ends_with(suffix)) << said;
  const std::uint64_t dropped = std::stoull(said.substr(prefix.size()));
  EXPECT_GT(dropped, 0u);
  // Every datagram sent was either published or counted as dropped.
  EXPECT_TRUE(eventually([&] { return traffic.get("site-248").packets_total + dropped == sent; }))
      << traffic.get("site-248").packets_total << " published and " << dropped << " dropped of " << sent;
  EXPECT_EQ(test::log_lines(),
            std::vector<std::string>{"UDP source ingest on 0.0.0.0:5248 fell behind: the kernel dropped datagrams its "
                                     "receive buffer could not hold"});
  EXPECT_TRUE(tracker.is_connected("site-248"));
  EXPECT_FALSE(finished("site-248"));
}

TEST_F(IngestNetTest, APeerInsideOneConfiguredSubnetLinksTheSiteToItsPeplinkDevice) {
  std::filesystem::create_directories(data.data_folder());
  const auto config_path = data.data_folder() / "peplink_config.json";
  test::write_file(config_path, R"({"device_subnets": {"SN-LOOP": "127.0.0.0/8", "SN-LAN": "192.168.0.0/16"}})");
  auto state = PeplinkState::init(config_path);
  ASSERT_TRUE(state) << state.error();
  PeplinkSnapshot polled;
  polled.devices.emplace_back();
  polled.devices.back().sn = "SN-LOOP";
  polled.devices.back().name = "Loopback van";
  state->publish(polled);

  for (const auto protocol : {Protocol::Srt, Protocol::UdpMpegTs}) {
    SCOPED_TRACE(json::variant_name(protocol));
    const auto s = site(protocol == Protocol::Srt ? 243 : 244, protocol);
    const auto port = ingest_port(s.index);
    start_bound(s, context(*state));
    std::optional<SrtSocket> caller;
    asio::io_context io;
    ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
    if (protocol == Protocol::Srt) {
      auto [ec, socket] = call(port);
      ASSERT_FALSE(ec) << ec.message();
      caller.emplace(std::move(socket));
    } else {
      out.send_to(asio::buffer(message(0)), {ip::address_v4::loopback(), port});
    }
    ASSERT_TRUE(eventually([&] { return links.device_for_site(s.id).has_value(); }));
    EXPECT_EQ(links.device_for_site(s.id), "SN-LOOP");
    // The event follows the link.
    ASSERT_TRUE(eventually([&] { return messages_of(s).size() >= 2; }));
    EXPECT_EQ(messages_of(s), (std::vector<std::string>{"Source " + s.name + " connected",
                                                        "Source " + s.name +
                                                            ": connected via Peplink device Loopback van"}));
  }
}

// a UDP ingest whose socket fails used to end without a word,
// leaving the site connected for ever and a dead key in the registry.
TEST_F(IngestNetTest, AUdpIngestWhoseReceiveFailsSaysWhyBooksTheDisconnectAndListensAgain) {
  vantorelle::test::clear_log();
  const auto s = site(245, Protocol::UdpMpegTs);
  GroupReader reader(MulticastGroup::site(245));
  auto quick = context();
  quick.timings.retry_delay = 100ms;
  quick.timings.udp_silence = 10s;
  // The next read after `fail` is raised fails as a socket whose peer
  // refused a datagram does; the ingest owns its descriptor throughout.
  auto fail = std::make_shared<std::atomic<bool>>(false);
  quick.udp_receive_fault = [fail]() -> error_code {
    if (fail->exchange(false)) return error_code(ECONNREFUSED, boost::system::system_category());
    return {};
  };
  start_bound(s, quick);
  asio::io_context io;
  ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
  const ip::udp::endpoint ingest(ip::address_v4::loopback(), 5245);
  out.send_to(asio::buffer(message(0)), ingest);
  ASSERT_TRUE(connected("site-245"));

  fail->store(true);
  out.send_to(asio::buffer(message(1)), ingest);

  const std::string text = "UDP source ingest on 0.0.0.0:5245 failed to receive: Connection refused";
  ASSERT_TRUE(disconnected("site-245"));
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{text});
  EXPECT_EQ(diagnostics.get("site-245").last_error, text);
  EXPECT_FALSE(traffic.get("site-245").connected_since.has_value());
  EXPECT_EQ(messages_of(s), (std::vector<std::string>{"Source Site 245 connected", "Source Site 245 disconnected"}));

  // Retried after the retry delay: a fresh socket serves the next datagram.
  EXPECT_FALSE(finished("site-245"));
  ASSERT_TRUE(eventually([&] {
    out.send_to(asio::buffer(message(1)), ingest);
    return tracker.is_connected("site-245");
  }));
  EXPECT_TRUE(connected("site-245", 2));
}

// an ingest whose fabric sender cannot be made used to end without
// a word.
TEST_F(IngestNetTest, AnIngestWhoseSenderCannotBeMadeSaysWhyAndTriesAgain) {
  for (const auto protocol : {Protocol::Srt, Protocol::UdpMpegTs}) {
    SCOPED_TRACE(json::variant_name(protocol));
    vantorelle::test::clear_log();
    const auto s = site(protocol == Protocol::Srt ? 246 : 247, protocol);
    auto failing = context();
    failing.timings.retry_delay = 50ms;
    auto failures = std::make_shared<std::atomic<int>>(2);
    failing.make_sender = [failures](const asio::any_io_executor& ex)
        -> Expected<ip::udp::socket, error_code> {
      if (failures->fetch_sub(1) > 0) return unexpected(error_code(EMFILE, boost::system::system_category()));
      return create_multicast_sender(ex);
    };
    start_bound(s, failing);
    const std::string text = std::string(protocol == Protocol::Srt ? "source ingest" : "UDP source ingest") +
                             " failed to open its sender socket: Too many open files";
    ASSERT_TRUE(eventually([&] { return failures->load() < 0; }));
    // The same failure again within a minute is not logged again; the
    // diagnostics have it.
    EXPECT_EQ(test::log_lines(), std::vector<std::string>{text});
    EXPECT_EQ(diagnostics.get(s.id).last_error, text);

    // Then it serves.
    GroupReader reader(MulticastGroup::site(s.index));
    std::optional<SrtSocket> caller;
    asio::io_context io;
    ip::udp::socket out(io, {ip::address_v4::loopback(), 0});
    if (protocol == Protocol::Srt) {
      auto [ec, socket] = call(ingest_port(s.index));
      ASSERT_FALSE(ec) << ec.message();
      caller.emplace(std::move(socket));
      send_all(*caller, {message(7)});
    } else {
      out.send_to(asio::buffer(message(7)), {ip::address_v4::loopback(), ingest_port(s.index)});
    }
    ASSERT_TRUE(connected(s.id));
    ASSERT_TRUE(eventually([&] { return reader.count() == 1; }));
    EXPECT_FALSE(finished(s.id));
  }
}


// Callers from many addresses, each a real srt-live-transmit that binds its
// address (adapter=) and calls the site with a wrong passphrase, again and
// again, as a crowd of scanners would on an ingest port that faces the
// internet. `workers` of them call at once. (Out of process: libsrt callers
// in this process would share the library's locks with the listener under
// test, and a busy machine then stalls both.) A caller refused for its
// passphrase is often not told before its connect time-out, and repeats its
// handshake meanwhile, each repeat refused again: what is counted here is
// the calls each address has made.
class CrowdOfCallers {
 public:
  CrowdOfCallers(std::vector<std::string> addresses, std::uint16_t port, const std::string& passphrase,
                 std::size_t workers)
      : addresses_(std::move(addresses)), calls_(addresses_.size()) {
    for (std::size_t w = 0; w < workers; ++w) {
      const std::string source = "udp://127.0.0.1:" + std::to_string(testing::free_udp_port());
      threads_.emplace_back([this, w, workers, port, passphrase, source] {
        while (!stop_) {
          for (std::size_t i = w; i < addresses_.size() && !stop_; i += workers) {
            const std::string target = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&conntimeo=1000" +
                                       "&passphrase=" + passphrase + "&adapter=" + addresses_[i];
            testing::PeerProcess call({"srt-live-transmit", "-q", "-a:no", source, target});
            // A refused call ends within a second or two even on a busy
            // machine, but srt-live-transmit now and then stays on after its
            // refusal without calling again. Such a call is stopped after a
            // few seconds, so that its address keeps calling: an address
            // silent for two intervals rightly loses its remembered line.
            const auto give_up = std::chrono::steady_clock::now() + 5s;
            while (!stop_ && call.running() && std::chrono::steady_clock::now() < give_up) {
              std::this_thread::sleep_for(5ms);
            }
            if (!call.running()) ++calls_[i];
          }
        }
      });
    }
  }
  ~CrowdOfCallers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  // The fewest calls any one address has made.
  std::uint64_t fewest_calls() const {
    std::uint64_t fewest = UINT64_MAX;
    for (const auto& n : calls_) fewest = std::min<std::uint64_t>(fewest, n.load());
    return fewest;
  }
  std::uint64_t calls() const {
    std::uint64_t total = 0;
    for (const auto& n : calls_) total += n.load();
    return total;
  }

 private:
  std::vector<std::string> addresses_;
  std::vector<std::atomic<std::uint64_t>> calls_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// An encoder on the site: sends a message every few milliseconds until
// dropped.
class SteadyEncoder {
 public:
  explicit SteadyEncoder(SrtSocket socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        (void)socket_.sender().send(bytes(message(i)));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~SteadyEncoder() {
    stop_ = true;
    thread_.join();
  }
  bool is_open() const { return socket_.is_open(); }

 private:
  SrtSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 150 addresses calling again and again with a wrong passphrase at a site
// an encoder is on once wrote a line for nearly every attempt (thousands a
// minute) into a log with no size limit. Now each interval (a minute on
// air, shortened here through the relays' timings) has at most four callers
// named one by one and one summary, a caller named before the crowd came
// keeps its own line an interval, and the encoder stays on air.
TEST_F(IngestNetTest, ACrowdOfRefusedCallersIsSummarisedWhileTheEncoderStaysOnAir) {
  auto s = site(249, Protocol::Srt);
  s.srt_passphrase = "the right secret 249";
  auto quick = context();
  // Long enough that a caller stalled by a busy machine still comes again
  // within two intervals.
  const std::chrono::milliseconds every = 10s;
  quick.timings.repeated_lines_every = every;
  // The test's own crowd may starve the encoder's thread for a while; that
  // must not count as an encoder gone quiet.
  quick.timings.takeover_after = 60s;
  quick.timings.takeover_after_from_same_peer = 60s;
  const auto started = std::chrono::steady_clock::now();
  start_bound(s, quick);

  const std::string named = "Source Site 249 refused a caller from ";
  const std::string early = named +
                            "127.0.0.2: the site is taken by a connection from 127.0.0.1 that delivered data less than "
                            "60000 ms ago";
  const std::string wrong = "a-wrong-secret-249";
  const auto refusal_lines = [&] {
    std::vector<std::string> lines;
    for (auto& line : test::log_lines()) {
      if (line.starts_with(named) || line.find(" more refusal") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  const auto count_lines = [&](auto&& matches) {
    const auto lines = refusal_lines();
    return std::count_if(lines.begin(), lines.end(), matches);
  };
  const auto is_summary = [](const std::string& line) {
    static const std::regex summary(R"(\d+ more refusals? from \d+ addresse?s? )"
                                    R"(\(the latest: Source Site 249 refused a caller from 127\.0\.\d+\.\d+: .+\))");
    return std::regex_match(line, summary);
  };
  const auto is_early_again = [&](const std::string& line) {
    return line.starts_with(early + " (") && line.ends_with(" since the last line)");
  };

  auto [ec, socket] = call(5249, {std::nullopt, "the right secret 249", std::nullopt});
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(connected("site-249"));
  SteadyEncoder encoder(std::move(socket));

  // One caller first, which is named and remembered.
  CrowdOfCallers first({"127.0.0.2"}, 5249, wrong, 1);
  ASSERT_TRUE(eventually([&] { return count_lines([&](auto& l) { return l == early; }) == 1; }, 60s, 50ms))
      << ::testing::PrintToString(refusal_lines());

  // Then the crowd, from 127.0.1.1 to 127.0.1.150, each calling again and
  // again. The first caller keeps its own line an interval, with what it
  // tried meanwhile, and the crowd is summarised at least twice.
  std::vector<std::string> addresses;
  for (unsigned n = 1; n <= 150; ++n) addresses.push_back("127.0.1." + std::to_string(n));
  CrowdOfCallers crowd(addresses, 5249, wrong, 10);
  const std::uint64_t packets_before = traffic.get("site-249").packets_total;
  ASSERT_TRUE(eventually(
      [&] {
        return crowd.fewest_calls() >= 2 && count_lines(is_early_again) >= 1 && count_lines(is_summary) >= 2;
      },
      180s, 50ms))
      << crowd.fewest_calls() << "; " << ::testing::PrintToString(refusal_lines());
  const std::uint64_t calls = crowd.calls() + first.calls();
  const auto lines = refusal_lines();
  const auto intervals = (std::chrono::steady_clock::now() - started) / every + 1;

  // The encoder stayed on air.
  EXPECT_TRUE(encoder.is_open());
  EXPECT_TRUE(tracker.is_connected("site-249"));
  EXPECT_EQ(diagnostics.get("site-249").reconnect_count, 1u);
  EXPECT_EQ(messages(), std::vector<std::string>{"Source Site 249 connected"});
  EXPECT_TRUE(eventually([&] { return traffic.get("site-249").packets_total > packets_before; }));

  // At most four named callers and one summary in any one interval.
  EXPECT_LE(lines.size(), (RepeatedLines::kCallersRemembered + 1) * static_cast<std::size_t>(intervals))
      << lines.size() << " lines for " << calls << " calls in " << intervals << " intervals:\n"
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with(named) || is_summary(line)) << line;
  std::cout << "[ figures  ] " << lines.size() << " refusal lines for " << calls << " calls from 151 addresses in "
            << intervals << " intervals of " << every.count() << " ms\n";
}

}  // namespace
}  // namespace vantorelle
