// Sites fed as peers nobody here wrote feed them, against the real binary:
// - srt-live-transmit at its defaults: the encoder's MPEG-TS in 1456-byte
//   messages (SRT's live maximum), cut wherever they fall. What an SRT
//   station's slot, a UDP station and a return receiver get of it is the
//   stream itself, byte for byte, in full messages of seven 188-byte packets
//   wherever the bytes allow: what listeners at their defaults take, at the
//   stream's own message rate.
// - FFmpeg sending RTP (a 12-byte header and seven packets) to a UDP site:
//   an RTP receiver at a UDP station decodes it, and SRT peers decode the
//   MPEG-TS inside.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "srt_relay/multicast.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/gateway_process.hpp"
#include "support/loopback_http.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PeerProcess;

constexpr auto kWholeFeedPatience = std::chrono::seconds(60);
// What the waits for a feed may take together, on top of the gateway's
// start: within CTest's 300 s for the case, with room to stop.
constexpr auto kFeedPatience = std::chrono::seconds(180);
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

// For failure messages: what site-1's ingest said last (what it dropped as
// read too late, or packets that loss cut short, among others).
std::string ingest_diagnostics() {
  const auto reply = http_get(kGatewayPort, "/api/state");
  if (!reply || reply->status != 200) return "no state";
  const json state = json::parse(reply->body, nullptr, false);
  const auto pointer = json::json_pointer("/remote_sites/site-1/ingest_diagnostics");
  if (!state.is_object() || !state.contains(pointer)) return "no ingest diagnostics";
  return "ingest diagnostics: " + state.at(pointer).dump();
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

// Of the messages that brought a receiver what it got of `stream` (from
// where that begins to the stream's end; what follows, the slate, left
// aside), how many were full ones of 1316 bytes, and how many in all.
std::pair<std::size_t, std::size_t> full_messages(const std::string& stream, const std::string& received,
                                                  const std::vector<std::size_t>& sizes) {
  const auto start = start_in(stream, received);
  if (!start) return {0, 0};
  std::size_t left = stream.size() - *start;
  std::size_t full = 0;
  std::size_t all = 0;
  for (const std::size_t size : sizes) {
    if (left == 0) break;
    ++all;
    full += size == 1316 ? 1 : 0;
    left -= std::min(left, size);
  }
  return {full, all};
}

// What a decoder makes of a file's first video stream, decoding every frame.
struct DecodedVideo {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
};

std::ostream& operator<<(std::ostream& out, const DecodedVideo& v) {
  return out << v.codec << " " << v.width << "x" << v.height << ", " << v.frames << " frames";
}

DecodedVideo decoded_video(const fs::path& file) {
  const auto r = testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                       "csv=p=0", file.string()},
                                      std::chrono::seconds(300));
  DecodedVideo v;
  std::istringstream fields(r.out);
  std::string width;
  std::string height;
  std::string frames;
  if (r.exit_code != 0 || !std::getline(fields, v.codec, ',') || !std::getline(fields, width, ',') ||
      !std::getline(fields, height, ',') || !std::getline(fields, frames)) {
    return {};
  }
  v.width = std::atoi(width.c_str());
  v.height = std::atoi(height.c_str());
  v.frames = std::atoi(frames.c_str());
  return v;
}

// Whether `d` is an RTP datagram of FFmpeg's rtp_mpegts as it sends them:
// version 2, payload type 33, a 12-byte header, then whole packets.
bool rtp_as_sent(const std::string& d) {
  if (d.size() <= 12 || (d.size() - 12) % kPacket != 0) return false;
  if (static_cast<unsigned char>(d[0]) != 0x80 || (static_cast<unsigned char>(d[1]) & 0x7F) != 33) return false;
  for (std::size_t at = 12; at < d.size(); at += kPacket) {
    if (d[at] != '\x47') return false;
  }
  return true;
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
  const auto deadline = std::chrono::steady_clock::now() + kFeedPatience;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };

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

  // 720p H.264 and AAC, live, into srt-live-transmit at its defaults; the
  // same bytes into a file. The encoder goes on for the whole test, so that
  // the feed never pauses (srt-live-transmit keeps the last chunks of its
  // input until more comes, and a pause of 5 s would bring the slate).
  const fs::path stream_file = peers_folder() / "stream.ts";
  const std::string encoder =
      "ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
      "sine=frequency=440 -t 600 -c:v libx264 -preset ultrafast -g 25 -c:a aac -f mpegts - | tee '" +
      stream_file.string() + "' | srt-live-transmit -q file://con 'srt://127.0.0.1:5001?mode=caller'";
  PeerProcess field({"sh", "-c", encoder});
  ASSERT_TRUE(eventually([] { return ingest_bytes() > 0; }, left())) << gateway.describe();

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

  // The stream as far as the receivers are to have it: 4 MB of it, once the
  // site has sent that much and more.
  constexpr std::size_t kStreamBytes = 4'000'000 / kPacket * kPacket;
  ASSERT_TRUE(eventually([&] { return ingest_bytes() >= kStreamBytes; }, left()))
      << ingest_bytes() << " of " << kStreamBytes << "\n" << gateway.describe();
  const std::string stream = read_file(stream_file.string()).substr(0, kStreamBytes);
  ASSERT_EQ(stream.size(), kStreamBytes);

  // The SRT station: every message whole packets, the stream whole.
  // What a receiver got copied as far as it is compared: the feed goes on
  // meanwhile, and a copy of all of it at each look costs a saturated
  // machine more and more.
  const auto at_slot = [&] { return slot.captured(kStreamBytes); };
  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, at_slot()); }, left(), kPoll))
      << holds_the_rest_of(stream, at_slot()).message() << "\n" << ingest_diagnostics() << "\n"
      << gateway.describe();
  EXPECT_EQ(slot.accepted(), 1) << "the push never dropped its connection";
  std::vector<std::size_t> slot_sizes;
  // Whole packets even where the site's messages were lost on the way
  // (after the 4 MB, say): the packets they cut short are dropped.
  for (const auto& m : slot.messages()) {
    ASSERT_TRUE(m.size > 0 && m.size <= 1316 && m.size % kPacket == 0)
        << m.size << "\n" << ingest_diagnostics() << "\n" << gateway.describe();
    slot_sizes.push_back(m.size);
  }
  // Full messages wherever the bytes allow: a packet completed from what a
  // message left over does not go alone, so the station gets the stream's
  // own message rate, not nearly twice it.
  const auto [full, all] = full_messages(stream, at_slot(), slot_sizes);
  EXPECT_GE(full * 100, all * 95) << full << " of " << all << " messages were full";

  // The UDP station: the same, datagram by datagram.
  const auto udp_bytes = [&] { return decoder->joined(kStreamBytes); };

  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, udp_bytes()); }, left(), kPoll))
      << holds_the_rest_of(stream, udp_bytes()).message() << "\n" << ingest_diagnostics();
  std::vector<std::size_t> udp_sizes;
  for (const auto& d : decoder->received()) {
    ASSERT_TRUE(whole_packets_of_at_most_1316(d.bytes)) << d.bytes.size();
    udp_sizes.push_back(d.bytes.size());
  }
  const auto [udp_full, udp_all] = full_messages(stream, udp_bytes(), udp_sizes);
  EXPECT_GE(udp_full * 100, udp_all * 95) << udp_full << " of " << udp_all << " datagrams were full";

  // The return receiver.
  const auto returned_bytes = [&] {
    std::string head(kStreamBytes, '\0');
    std::ifstream in(returned, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
  };
  EXPECT_TRUE(eventually([&] { return holds_the_rest_of(stream, returned_bytes()); }, left(), kPoll))
      << holds_the_rest_of(stream, returned_bytes()).message() << "\n" << ingest_diagnostics();

  // Nothing was refused on the way (the station's other slots, which
  // nobody listens on, fail their calls).
  EXPECT_EQ(gateway.log_text().find("127.0.0.1:12011"), std::string::npos) << gateway.log_text();
}

// Before, the gateway cut each RTP datagram into its 12-byte header and its
// packets: an RTP receiver at a UDP station found nothing to decode.
TEST_F(PeerMessageSizes, AnRtpFeedDecodesAtAUdpStationsRtpReceiverAndAtSrtPeers) {
  fs::create_directories(peers_folder());
  // 1080p H.264 and AAC, encoded once, sent by the encoder as it is, over
  // and over.
  const fs::path media = peers_folder() / "media.ts";
  const auto made = testing::run_command(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f",
       "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v",
       "6M", "-maxrate", "6M", "-bufsize", "3M", "-c:a", "aac", "-f", "mpegts", media.string()},
      std::chrono::seconds(600));
  ASSERT_EQ(made.exit_code, 0);

  GatewayProcess gateway(options());
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  // site-1 takes the RTP; site-2's return receiver is sent site-1's feed.
  post("/api/sites", {{"name", "Field"}, {"protocol", "UdpMpegTs"}}, 201);
  post("/api/sites", {{"name", "Truck"}}, 201);
  post("/api/stations", {{"name", "Studio"}, {"host", "127.0.0.1"}, {"protocol", "Srt"}}, 201);
  // An RTP receiver (FFmpeg's, which binds the port and the next one), and
  // a recorder of what a UDP station gets.
  constexpr std::uint16_t kRtpReceiverPort = 9020;
  post("/api/stations",
       {{"name", "Decoder"}, {"host", "127.0.0.1"}, {"protocol", "UdpMpegTs"}, {"dest_port", kRtpReceiverPort}}, 201);
  const auto recorder = testing::DatagramCollector::bind_loopback();
  post("/api/stations",
       {{"name", "Recorder"}, {"host", "127.0.0.1"}, {"protocol", "UdpMpegTs"}, {"dest_port", recorder->port()}},
       201);
  testing::StationListener slot(io.get_executor(), 12011, SrtSettings{}, std::nullopt, /*capture=*/true);
  // What FFmpeg children of the gateway (thumbnails, bridges) read.
  testing::GroupCapture group(MulticastGroup::site(1));

  const json field_feed = {{"RemoteSite", {{"site_id", "site-1"}}}};
  post("/api/route", {{"station_id", "vmix-1"}, {"slot", 1}, {"source", field_feed}}, 204);
  post("/api/stations/vmix-2/source", field_feed, 204);
  post("/api/stations/vmix-3/source", field_feed, 204);
  post("/api/sites/site-2/return-route", field_feed, 204);

  const fs::path rtp_received = peers_folder() / "rtp.ts";
  PeerProcess decoder({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                       "rtp://127.0.0.1:" + std::to_string(kRtpReceiverPort), "-t", "3", "-map", "0", "-c", "copy",
                       "-f", "mpegts", rtp_received.string()});
  const fs::path returned = peers_folder() / "return.ts";
  PeerProcess truck({"sh", "-c",
                     "exec srt-live-transmit -q -chunk:1316 'srt://127.0.0.1:5000?streamid=return_site_2' "
                     "file://con > '" + returned.string() + "'"});
  ASSERT_TRUE(eventually([] { return testing::udp_bound(kRtpReceiverPort); }, kWholeFeedPatience));
  PeerProcess encoder({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", media.string(),
                       "-map", "0", "-c", "copy", "-f", "rtp_mpegts",
                       "rtp://127.0.0.1:" + std::to_string(kFirstSiteIngestPort)});

  // The RTP receiver decodes what the UDP station sends it.
  ASSERT_TRUE(eventually([&] { return !decoder.running(); }, kWholeFeedPatience)) << gateway.describe();
  const DecodedVideo at_decoder = decoded_video(rtp_received);
  EXPECT_EQ(at_decoder.codec, "h264") << at_decoder;
  EXPECT_EQ(at_decoder.width, 1920) << at_decoder;
  // Pictures, not how many: a saturated machine starves the receiver, and
  // UDP drops what it did not read in time. Cut apart, RTP gave none.
  EXPECT_GT(at_decoder.frames, 0) << at_decoder;

  // A UDP station gets the datagrams as the encoder sent them.
  const auto datagrams = recorder->received();
  ASSERT_FALSE(datagrams.empty());
  for (const auto& d : datagrams) ASSERT_TRUE(rtp_as_sent(d.bytes)) << d.bytes.size();

  // The SRT station and the return receiver decode the MPEG-TS inside, in
  // messages of whole packets.
  const fs::path at_slot = peers_folder() / "slot.ts";
  const auto slot_decodes = [&] {
    std::ofstream(at_slot, std::ios::binary) << slot.captured();
    return decoded_video(at_slot).frames >= 25;
  };
  EXPECT_TRUE(eventually(slot_decodes, kWholeFeedPatience, std::chrono::seconds(1))) << decoded_video(at_slot);
  EXPECT_EQ(decoded_video(at_slot).width, 1920);
  for (const auto& m : slot.messages()) ASSERT_TRUE(m.size > 0 && m.size <= 1316 && m.size % kPacket == 0) << m.size;
  EXPECT_TRUE(eventually([&] { return decoded_video(returned).frames >= 25; }, kWholeFeedPatience, std::chrono::seconds(1)))
      << decoded_video(returned);

  // So do FFmpeg children reading the group.
  const auto published = group.datagrams();
  ASSERT_FALSE(published.empty());
  for (const auto& d : published) ASSERT_TRUE(whole_packets_of_at_most_1316(d)) << d.size();
}

}  // namespace
}  // namespace vantorelle::test
