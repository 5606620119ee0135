// A site fed the way srt-live-transmit feeds at its defaults: the encoder's
// MPEG-TS in 1456-byte messages (SRT's live maximum), cut wherever they fall.
// Against the real binary, what an SRT station's slot, a UDP station and a
// return receiver get of it is the stream itself, byte for byte, in messages
// of whole 188-byte packets no longer than 1316 bytes: what listeners at
// their defaults take.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/gateway_process.hpp"
#include "support/loopback_http.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PeerProcess;

constexpr auto kWholeFeedPatience = std::chrono::seconds(60);
// Every SRT link of the test (the site's, the slot's, the return feed's):
// libsrt drops what arrives later than the latency, and the ingest what it
// reads later than that and a second; on a saturated machine the encoder's
// caller and the gateway run well over SRT's default 120 ms late now and
// then, and a message dropped so would be counted as a fault of the path.
constexpr std::uint32_t kLatencyMs = 2000;
// Comparing megabytes, not too often.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr std::size_t kPacket = 188;

std::uint64_t ingest_bytes() {
  const auto reply = http_get(kGatewayPort, "/api/state");
  if (!reply || reply->status != 200) return 0;
  const json state = json::parse(reply->body, nullptr, false);
  const auto pointer = json::json_pointer("/remote_sites/site-1/ingest_traffic/bytes_total");
  if (!state.is_object() || !state.contains(pointer) || !state.at(pointer).is_number_unsigned()) return 0;
  return state.at(pointer).get<std::uint64_t>();
}

void post(std::string_view target, const json& body, unsigned expected) {
  const auto reply = http_request(kGatewayPort, "POST", target, body.dump());
  ASSERT_TRUE(reply.has_value()) << target;
  ASSERT_EQ(reply->status, expected) << target << ": " << reply->body;
}

bool whole_packets_of_at_most_1316(const std::string& message) {
  if (message.empty() || message.size() > 1316 || message.size() % kPacket != 0) return false;
  for (std::size_t at = 0; at < message.size(); at += kPacket) {
    if (message[at] != '\x47') return false;
  }
  return true;
}

// Where, in the encoder's stream, what a receiver got begins: the packet
// boundary at which its first 1316 bytes stand; none when they stand nowhere.
std::optional<std::size_t> start_in(const std::string& stream, const std::string& received) {
  if (received.size() < 1316) return std::nullopt;
  const std::string head = received.substr(0, 1316);
  for (std::size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
    if (at % kPacket == 0) return at;
  }
  return std::nullopt;
}

// Whether `received` holds the rest of `stream` from where it begins, whole
// and in order (what follows the stream's end, the slate, is left aside).
::testing::AssertionResult holds_the_rest_of(const std::string& stream, const std::string& received) {
  const auto start = start_in(stream, received);
  if (!start) return ::testing::AssertionFailure() << "its first bytes are nowhere in the stream";
  const std::string rest = stream.substr(*start);
  if (received.size() < rest.size()) {
    return ::testing::AssertionFailure() << "got " << received.size() << " of the " << rest.size()
                                         << " bytes from packet " << *start / kPacket;
  }
  if (received.compare(0, rest.size(), rest) != 0) {
    std::size_t at = 0;
    while (received[at] == rest[at]) ++at;
    return ::testing::AssertionFailure() << "differs at byte " << at << " of the " << rest.size() << " from packet "
                                         << *start / kPacket;
  }
  return ::testing::AssertionSuccess() << "the last " << rest.size() << " bytes, from packet " << *start / kPacket;
}

class PeerMessageSizes : public testing::AsyncTest {
 protected:
  GatewayOptions options() const { return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}}; }
  fs::path peers_folder() const { return program_data_.base() / "peers"; }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  OrphanCatcher orphans_;
};

// a site fed so reached no SRT station: the push took the refused
// send of each 1456-byte message for a dropped station and called again for
// ever, silently. A UDP station got the messages cut as they came.
TEST_F(PeerMessageSizes, ASiteFedIn1456ByteChunksReachesAnSrtSlotAUdpStationAndAReturnReceiverWhole) {
  fs::create_directories(peers_folder());
  GatewayProcess gateway(options());
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();

  // site-1 is fed; site-2's return receiver is sent site-1's feed.
  post("/api/sites", {{"name", "Field"}}, 201);
  post("/api/sites", {{"name", "Truck"}}, 201);
  post("/api/stations", {{"name", "Studio"}, {"host", "127.0.0.1"}, {"protocol", "Srt"}}, 201);
  // The longer of the two sides' latencies holds: srt-live-transmit stays
  // at its defaults.
  const json latency = {{"latency_ms", kLatencyMs}, {"passphrase", nullptr}};
  post("/api/sites/site-1/srt-config", latency, 204);
  post("/api/stations/vmix-1/srt-config", latency, 204);
  const auto decoder = testing::DatagramCollector::bind_loopback();
  post("/api/stations",
       {{"name", "Decoder"}, {"host", "127.0.0.1"}, {"protocol", "UdpMpegTs"}, {"dest_port", decoder->port()}}, 201);
  // The slot port of vmix-1's first slot, without port settings.
  SrtSettings station;
  station.latency_ms = kLatencyMs;
  testing::StationListener slot(io.get_executor(), 12011, station, std::nullopt, /*capture=*/true);

  // 8 s of 720p H.264 and AAC, live, into srt-live-transmit at its defaults;
  // the same bytes into a file, which is complete once `tee` has ended.
  // srt-live-transmit's input then stays open, as a live encoder's would, so
  // that the connection lasts.
  const fs::path stream_file = peers_folder() / "stream.ts";
  const fs::path tee_done = peers_folder() / "tee.done";
  const std::string encoder =
      "{ ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
      "sine=frequency=440 -t 8 -c:v libx264 -preset ultrafast -g 25 -c:a aac -f mpegts - | tee '" +
      stream_file.string() + "'; touch '" + tee_done.string() +
      "'; sleep 600; } | srt-live-transmit -q file://con 'srt://127.0.0.1:5001?mode=caller'";
  PeerProcess field({"sh", "-c", encoder});
  ASSERT_TRUE(eventually([] { return ingest_bytes() > 0; }, kWholeFeedPatience)) << gateway.describe();

  const json field_feed = {{"RemoteSite", {{"site_id", "site-1"}}}};
  post("/api/route", {{"station_id", "vmix-1"}, {"slot", 1}, {"source", field_feed}}, 204);
  post("/api/stations/vmix-2/source", field_feed, 204);
  post("/api/sites/site-2/return-route", field_feed, 204);
  // A receiver that reads 1316 bytes at a time: a longer message would
  // reach the file cut short.
  const fs::path returned = peers_folder() / "return.ts";
  PeerProcess truck({"sh", "-c",
                     "exec srt-live-transmit -q -chunk:1316 'srt://127.0.0.1:5000?streamid=return_site_2&latency=" +
                         std::to_string(kLatencyMs) + "' file://con > '" + returned.string() + "'"});

  ASSERT_TRUE(eventually([&] { return fs::exists(tee_done); }, kWholeFeedPatience));
  const std::string encoded = read_file(stream_file.string());
  ASSERT_GT(encoded.size(), 500'000u);
  // srt-live-transmit sends only whole 1456-byte chunks (the last, partial
  // one it keeps, and drops at the end of its input): what it sent is the
  // stream up to the last whole chunk, and of that the gateway passes on
  // every whole packet (the start of the packet that the last chunk cut
  // short waits for the rest).
  ASSERT_TRUE(eventually([&] { return ingest_bytes() == encoded.size() / 1456 * 1456; }, kWholeFeedPatience))
      << ingest_bytes() << " of " << encoded.size();
  const std::string stream = encoded.substr(0, encoded.size() / 1456 * 1456 / kPacket * kPacket);

  // The SRT station: every message whole packets, the stream whole.
  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, slot.captured()); }, kWholeFeedPatience, kPoll))
      << holds_the_rest_of(stream, slot.captured()).message() << "\n" << gateway.describe();
  EXPECT_EQ(slot.accepted(), 1) << "the push never dropped its connection";
  for (const auto& m : slot.messages()) {
    ASSERT_TRUE(m.size > 0 && m.size <= 1316 && m.size % kPacket == 0) << m.size;
  }

  // The UDP station: the same, datagram by datagram.
  const auto udp_bytes = [&] {
    std::string all;
    for (const auto& d : decoder->received()) all += d.bytes;
    return all;
  };
  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, udp_bytes()); }, kWholeFeedPatience, kPoll))
      << holds_the_rest_of(stream, udp_bytes()).message();
  for (const auto& d : decoder->received()) ASSERT_TRUE(whole_packets_of_at_most_1316(d.bytes)) << d.bytes.size();

  // The return receiver.
  const auto returned_bytes = [&] { return read_file(returned.string()); };
  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, returned_bytes()); }, kWholeFeedPatience, kPoll))
      << holds_the_rest_of(stream, returned_bytes()).message();

  // Nothing was refused on the way (the station's other slots, which
  // nobody listens on, fail their calls).
  EXPECT_EQ(gateway.log_text().find("127.0.0.1:12011"), std::string::npos) << gateway.log_text();
}

}  // namespace
}  // namespace vantorelle::test
