// The cutter between what peers send and what the fabric carries: whole
// MPEG-TS packets in datagrams of at most 1316 bytes, every byte kept.

#include "srt_relay/ts_recutter.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vantorelle {
namespace {

constexpr std::size_t kPacket = 188;

// `count` packets of a stream, numbered from `first`: a sync byte, a PID,
// the continuity counter, then bytes that never hold 0x47, so that only the
// packets' own sync bytes can be taken for one.
std::string packets(int first, int count) {
  std::string s;
  for (int p = first; p < first + count; ++p) {
    std::string packet(kPacket, '\0');
    packet[0] = '\x47';
    packet[1] = '\x01';
    packet[2] = '\x00';
    packet[3] = static_cast<char>(0x10 | (p & 0x0F));
    for (std::size_t i = 4; i < kPacket; ++i) packet[i] = static_cast<char>((p * 31 + i) % 0x40);
    s += packet;
  }
  return s;
}

// `stream` cut into pieces of `size` bytes, as srt-live-transmit cuts its input.
std::vector<std::string> chunks(const std::string& stream, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += size) out.push_back(stream.substr(at, size));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

bool whole_packets(const std::string& d) {
  if (d.empty() || d.size() % kPacket != 0) return false;
  for (std::size_t at = 0; at < d.size(); at += kPacket) {
    if (d[at] != '\x47') return false;
  }
  return true;
}

struct Cut {
  std::vector<std::string> datagrams;
  // Whether each datagram pointed into the messages it was cut from.
  std::vector<bool> uncopied;
};

// Hands `burst` to the cutter as one call and keeps what came out.
Cut cut(TsRecutter& cutter, const std::vector<std::string>& burst) {
  std::vector<std::span<const std::byte>> messages;
  for (const auto& m : burst) messages.push_back(std::as_bytes(std::span(m.data(), m.size())));
  Cut out;
  cutter.cut(messages, [&](TsRecutter::Datagrams datagrams) {
    for (const auto& d : datagrams) {
      out.datagrams.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      bool inside = false;
      for (const auto& m : burst) {
        const auto* begin = reinterpret_cast<const std::byte*>(m.data());
        inside = inside || (d.data() >= begin && d.data() + d.size() <= begin + m.size());
      }
      out.uncopied.push_back(inside);
    }
  });
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& datagrams) {
  std::vector<std::size_t> out;
  for (const auto& d : datagrams) out.push_back(d.size());
  return out;
}

TEST(TsRecutterTest, CutsWhatPeersSendIntoWholePacketsAndKeepsEveryByte) {
  const std::string stream = packets(0, 30);
  // An RTP header, as some encoders put before their packets.
  const std::string rtp_header{'\x80', '\x21', '\x00', '\x01', '\x00', '\x00',
                               '\x00', '\x00', '\x12', '\x34', '\x56', '\x78'};
  auto lost_one = chunks(stream, 1456);
  lost_one.erase(lost_one.begin() + 1);
  const std::string text(1316, 'x');
  const std::string long_text(2048, 'y');

  struct Case {
    const char* name;
    // One call of the cutter per burst; a flush after them when asked.
    std::vector<std::vector<std::string>> bursts;
    bool flush;
    // What each call (and the flush) put out, in datagram sizes.
    std::vector<std::vector<std::size_t>> expected;
    // Every datagram holds whole packets.
    bool all_packets;
  } cases[] = {
      {"whole packets of at most 1316 bytes pass as they are",
       {{packets(0, 7), packets(7, 1), packets(8, 3)}},
       false,
       {{1316, 188, 564}},
       true},
      {"1456-byte chunks: the whole packets go at once, the cut one waits",
       {{stream.substr(0, 1456)}, {stream.substr(1456, 1456)}, {stream.substr(2912, 848)}},
       false,
       {{1316}, {188, 1316}, {188, 752}},
       true},
      {"a burst of chunks is cut in one call",
       {chunks(packets(0, 20), 1456)},
       false,
       {{1316, 188, 1316, 188, 752}},
       true},
      {"a packet completed by the third message",
       {{stream.substr(0, 100)}, {stream.substr(100, 50)}, {stream.substr(150, 38)}},
       false,
       {{}, {}, {188}},
       true},
      {"more than seven packets in one message",
       {{packets(0, 10)}},
       false,
       {{1316, 564}},
       true},
      {"a message longer than any peer sends",
       {{packets(0, 22)}},
       false,
       {{1316, 564, 188, 1316, 564, 188}},
       true},
      {"a flush sends the start of a packet as it is",
       {{stream.substr(0, 1456)}},
       true,
       {{1316}, {140}},
       false},
      {"after a lost chunk the cut packet goes as it is and the packets are found again",
       {{lost_one[0]}, {lost_one[1]}, {lost_one[2]}},
       false,
       {{1316}, {140, 96, 1316}, {188, 1128}},
       false},
      {"bytes before the packets go as they are",
       {{rtp_header + packets(0, 7)}},
       false,
       {{12, 1316}},
       false},
      {"bytes that are not MPEG-TS go as they are, at most 1316 to a datagram",
       {{text}, {long_text}, {packets(0, 7)}},
       false,
       {{1316}, {1316, 732}, {1316}},
       false},
      {"an empty message carries nothing", {{std::string()}}, false, {{}}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsRecutter cutter;
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::vector<std::vector<std::size_t>> got;
    for (const auto& burst : c.bursts) {
      const Cut result = cut(cutter, burst);
      for (const auto& m : burst) in.push_back(m);
      for (const auto& d : result.datagrams) out.push_back(d);
      got.push_back(sizes(result.datagrams));
    }
    if (c.flush) {
      std::vector<std::string> flushed;
      cutter.flush([&](TsRecutter::Datagrams datagrams) {
        for (const auto& d : datagrams) flushed.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      });
      got.push_back(sizes(flushed));
      for (const auto& d : flushed) out.push_back(d);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(joined(out), joined(in)) << "every byte, once, in order";
    for (const auto& d : out) {
      EXPECT_LE(d.size(), TsRecutter::kDatagramSize);
      if (c.all_packets) {
        EXPECT_TRUE(whole_packets(d)) << d.size();
      }
    }
  }
}

TEST(TsRecutterTest, MessagesOfWholePacketsGoOutUncopied) {
  TsRecutter cutter;
  const Cut first = cut(cutter, {packets(0, 7), packets(7, 2)});
  EXPECT_EQ(first.uncopied, (std::vector<bool>{true, true}));
  // Once a packet was held over, later packets are sent from the message
  // too; only the packet completed across two messages is copied.
  (void)cut(cutter, {packets(9, 1).substr(0, 100)});
  const Cut second = cut(cutter, {packets(9, 8).substr(100)});
  EXPECT_EQ(sizes(second.datagrams), (std::vector<std::size_t>{188, 1316}));
  EXPECT_EQ(second.uncopied, (std::vector<bool>{false, true}));
}

// Many chunks in one call: the cutter hands them on in several batches,
// still in order and whole.
TEST(TsRecutterTest, ALongBurstOfChunksComesOutWholeAndInOrder) {
  const std::string stream = packets(0, 2000);
  TsRecutter cutter;
  const Cut result = cut(cutter, chunks(stream, 1456));
  EXPECT_EQ(joined(result.datagrams), stream);
  for (const auto& d : result.datagrams) ASSERT_TRUE(whole_packets(d) && d.size() <= 1316) << d.size();
}

}  // namespace
}  // namespace vantorelle
