// The cutter between what peers send and what the fabric carries: whole
// MPEG-TS packets in datagrams of at most 1316 bytes, every byte kept.

#include "srt_relay/ts_recutter.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // The same stretches as the peer sent them (where they differ: RTP), and
  // whether each datagram was of such a stretch.
  std::vector<std::string> as_sent;
  std::vector<bool> of_rtp;
};

std::string text_of(std::span<const std::byte> d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Hands `burst` to the cutter as one call and keeps what came out.
Cut cut(TsRecutter& cutter, const std::vector<std::string>& burst) {
  std::vector<std::span<const std::byte>> messages;
  for (const auto& m : burst) messages.push_back(std::as_bytes(std::span(m.data(), m.size())));
  Cut out;
  cutter.cut(messages, [&](const TsRecutter::Cut& c) {
    for (const auto& d : c.packets) {
      out.of_rtp.push_back(c.as_sent.data() != c.packets.data());
      out.datagrams.push_back(text_of(d));
      bool inside = false;
      for (const auto& m : burst) {
        const auto* begin = reinterpret_cast<const std::byte*>(m.data());
        inside = inside || (d.data() >= begin && d.data() + d.size() <= begin + m.size());
      }
      out.uncopied.push_back(inside);
    }
    if (c.as_sent.data() != c.packets.data()) {
      for (const auto& d : c.as_sent) out.as_sent.push_back(text_of(d));
    }
  });
  return out;
}

std::vector<std::string> flushed(TsRecutter& cutter) {
  std::vector<std::string> out;
  cutter.flush([&](const TsRecutter::Cut& c) {
    EXPECT_EQ(c.as_sent.data(), c.packets.data()) << "what is carried is plain MPEG-TS";
    for (const auto& d : c.packets) out.push_back(text_of(d));
  });
  return out;
}

// An RTP datagram (version 2, payload type 33, MPEG-TS) carrying `payload`,
// with `csrcs` contributing sources, a header extension of `extension_words`
// words when given, and `padding` bytes of padding.
std::string rtp(const std::string& payload, int seq, int csrcs = 0, std::optional<int> extension_words = {},
                int padding = 0) {
  std::string d;
  d += static_cast<char>(0x80 | (padding > 0 ? 0x20 : 0) | (extension_words ? 0x10 : 0) | csrcs);
  d += '\x21';
  d += static_cast<char>((seq >> 8) & 0xFF);
  d += static_cast<char>(seq & 0xFF);
  d += std::string("\x00\x00\x10\x00\x12\x34\x56\x78", 8);
  d += std::string(static_cast<std::size_t>(4 * csrcs), '\x47');
  if (extension_words) {
    d += std::string("\xBE\xDE", 2);
    d += static_cast<char>((*extension_words >> 8) & 0xFF);
    d += static_cast<char>(*extension_words & 0xFF);
    d += std::string(static_cast<std::size_t>(4 * *extension_words), '\x47');
  }
  d += payload;
  if (padding > 0) {
    d += std::string(static_cast<std::size_t>(padding - 1), '\0');
    d += static_cast<char>(padding);
  }
  return d;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& datagrams) {
  std::vector<std::size_t> out;
  for (const auto& d : datagrams) out.push_back(d.size());
  return out;
}

TEST(TsRecutterTest, CutsWhatPeersSendIntoWholePacketsAndKeepsEveryByte) {
  const std::string stream = packets(0, 30);
  auto lost_one = chunks(stream, 1456);
  lost_one.erase(lost_one.begin() + 1);
  const std::string text(1316, 'x');
  const std::string long_text(2048, 'y');
  // Bytes that look like an RTP header before packets, but are not version 2.
  std::string not_rtp = rtp(packets(0, 7), 1);
  not_rtp[0] = '\x40';

  struct Case {
    const char* name;
    // One call of the cutter per burst; a flush after them when asked.
    std::vector<std::vector<std::string>> bursts;
    bool flush;
    // What each call (and the flush) put out, in datagram sizes.
    std::vector<std::vector<std::size_t>> expected;
    // Every datagram holds whole packets.
    bool all_packets;
    // Pieces of packets dropped, and then what goes out, the packets they
    // belonged to left out.
    std::uint64_t cut_short = 0;
    std::string what_goes_out = {};
  } cases[] = {
      {"whole packets of at most 1316 bytes pass as they are",
       {{packets(0, 7), packets(7, 1), packets(8, 3)}},
       false,
       {{1316, 188, 564}},
       true},
      {"1456-byte chunks leave in full datagrams, what is left over waiting for the next",
       {{stream.substr(0, 1456)}, {stream.substr(1456, 1456)}, {stream.substr(2912, 848)}},
       true,
       {{1316}, {1316}, {}, {1128}},
       true},
      {"a burst of chunks is cut in one call",
       {chunks(packets(0, 20), 1456)},
       true,
       {{1316, 1316}, {1128}},
       true},
      {"a packet completed by the third message",
       {{stream.substr(0, 100)}, {stream.substr(100, 50)}, {stream.substr(150, 38)}},
       true,
       {{}, {}, {}, {188}},
       true},
      {"more than seven packets in one message",
       {{packets(0, 10)}, {packets(10, 4)}},
       false,
       {{1316}, {564, 752}},
       true},
      {"a message longer than any peer sends",
       {{packets(0, 22)}},
       true,
       {{1316, 1316, 1316}, {188}},
       true},
      {"a flush drops the start of a packet that nothing is to complete",
       {{stream.substr(0, 1456)}},
       true,
       {{1316}, {}},
       true,
       1,
       packets(0, 7)},
      {"after a lost chunk both pieces of the packets it cut short are dropped and the packets found again",
       {{lost_one[0]}, {lost_one[1]}, {lost_one[2]}},
       false,
       {{1316}, {1316}, {1316}},
       true,
       2,
       packets(0, 7) + packets(16, 14)},
      {"packets after a loss fill the datagram that waits",
       {{stream.substr(0, 9 * kPacket + 100)}, {stream.substr(10 * kPacket + 50, 5 * kPacket + 138)}},
       false,
       {{1316}, {1316}},
       true,
       2,
       packets(0, 9) + packets(11, 5)},
      {"bytes before the packets that are not RTP go as they are",
       {{not_rtp}},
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
      EXPECT_TRUE(result.as_sent.empty()) << "plain MPEG-TS is never taken for RTP";
      for (const auto& m : burst) in.push_back(m);
      for (const auto& d : result.datagrams) out.push_back(d);
      got.push_back(sizes(result.datagrams));
      EXPECT_LT(cutter.carried(), 7 * kPacket) << "at most six packets and the start of one wait";
    }
    if (c.flush) {
      const auto rest = flushed(cutter);
      got.push_back(sizes(rest));
      for (const auto& d : rest) out.push_back(d);
      EXPECT_EQ(cutter.carried(), 0u);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(cutter.packets_cut_short(), c.cut_short);
    if (c.cut_short == 0) {
      EXPECT_EQ(joined(out), joined(in)) << "every byte, once, in order";
    } else {
      EXPECT_EQ(joined(out), c.what_goes_out) << "every byte of the whole packets, once, in order";
    }
    for (const auto& d : out) {
      EXPECT_LE(d.size(), TsRecutter::kDatagramSize);
      if (c.all_packets) {
        EXPECT_TRUE(whole_packets(d)) << d.size();
      }
    }
  }
}

// RTP datagrams: the packets inside go to every reader, the datagrams as
// they came go beside them; what is not RTP carrying whole packets is taken
// as plain bytes.
TEST(TsRecutterTest, TheRtpAPeerSendsComesOutAsItsPacketsAndAsItCame) {
  // Packet 0's last 12 bytes, beginning with 0x80, read as an RTP header
  // before seven packets; they complete the packet the first message cut.
  std::string continued = packets(0, 8);
  continued[176] = '\x80';
  std::string short_payload = rtp(packets(0, 7), 1);
  short_payload += "xyz";
  std::string too_many_csrcs = rtp(packets(0, 7), 1);
  too_many_csrcs[0] = '\x8F';
  std::string too_much_padding = rtp(packets(0, 7), 1, 0, {}, 4);
  too_much_padding.back() = '\xFF';

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> bursts;
    // What the calls put out, in datagram sizes, after a flush.
    std::vector<std::size_t> packets;
    std::vector<std::size_t> as_sent;
    // The MPEG-TS that every reader gets, in order.
    std::string stream;
  } cases[] = {
      {"the common form: a 12-byte header and seven packets",
       {{rtp(packets(0, 7), 1)}, {rtp(packets(7, 7), 2)}},
       {1316, 1316},
       {1328, 1328},
       packets(0, 14)},
      {"contributing sources, an extension and padding",
       {{rtp(packets(0, 7), 1, 2, 1, 4), rtp(packets(7, 7), 2, 15, 0, 1)}},
       {1316, 1316},
       {12 + 8 + 8 + 1316 + 4, 12 + 60 + 4 + 1316 + 1},
       packets(0, 14)},
      {"more than seven packets",
       {{rtp(packets(0, 10), 1)}},
       {1316, 564},
       {1892},
       packets(0, 10)},
      {"a burst of RTP datagrams between plain ones, in order",
       {{packets(0, 7), rtp(packets(7, 7), 1), rtp(packets(14, 4), 2), packets(18, 7)}},
       {1316, 1316, 752, 1316},
       {1328, 764},
       packets(0, 25)},
      {"the start of a packet that RTP follows is dropped, the packets before it go first",
       {{packets(0, 9).substr(0, 1456)}, {rtp(packets(9, 7), 1)}},
       {1316, 1316},
       {1328},
       packets(0, 7) + packets(9, 7)},
      {"bytes that continue a packet are never taken for RTP",
       {{continued.substr(0, 176)}, {continued.substr(176)}},
       {1316, 188},
       {},
       continued},
      {"a payload that is not whole packets is not RTP",
       {{short_payload}},
       {12, 1316, 3},
       {},
       short_payload},
      {"a header longer than the CSRC count leaves room for is not RTP",
       {{too_many_csrcs}},
       {12, 1316},
       {},
       too_many_csrcs},
      {"a padding count that leaves no whole packets is not RTP",
       {{too_much_padding}},
       {12, 1316, 4},
       {},
       too_much_padding},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsRecutter cutter;
    std::vector<std::string> out;
    std::vector<std::string> as_sent;
    std::vector<std::string> rtp_in;
    for (const auto& burst : c.bursts) {
      const Cut result = cut(cutter, burst);
      for (std::size_t i = 0; i < result.datagrams.size(); ++i) {
        out.push_back(result.datagrams[i]);
        if (result.of_rtp[i]) {
          EXPECT_TRUE(result.uncopied[i]) << "the packets of an RTP datagram are sent from it";
        }
      }
      for (const auto& d : result.as_sent) as_sent.push_back(d);
      for (const auto& m : burst) {
        if (TsRecutter::rtp_packets(std::as_bytes(std::span(m.data(), m.size())))) rtp_in.push_back(m);
      }
    }
    for (const auto& d : flushed(cutter)) out.push_back(d);
    EXPECT_EQ(sizes(out), c.packets);
    EXPECT_EQ(sizes(as_sent), c.as_sent);
    EXPECT_EQ(joined(out), c.stream);
    if (!c.as_sent.empty()) {
      EXPECT_EQ(as_sent, rtp_in) << "the RTP datagrams, whole, as they came";
    }
  }
}

TEST(TsRecutterTest, MessagesOfWholePacketsGoOutUncopied) {
  TsRecutter cutter;
  const Cut first = cut(cutter, {packets(0, 7), packets(7, 2)});
  EXPECT_EQ(first.uncopied, (std::vector<bool>{true, true}));
  // Once a packet was held over, only the datagram that joins it to the
  // next message's packets is copied; full ones are sent from the message.
  (void)cut(cutter, {packets(9, 1).substr(0, 100)});
  const Cut second = cut(cutter, {packets(9, 15).substr(100)});
  EXPECT_EQ(sizes(second.datagrams), (std::vector<std::size_t>{1316, 1316}));
  EXPECT_EQ(second.uncopied, (std::vector<bool>{false, true}));
  // The packet left over goes before the next message of whole packets,
  // which goes as it is.
  const Cut third = cut(cutter, {packets(24, 7)});
  EXPECT_EQ(sizes(third.datagrams), (std::vector<std::size_t>{188, 1316}));
  EXPECT_EQ(third.uncopied, (std::vector<bool>{false, true}));
  EXPECT_EQ(joined(first.datagrams) + joined(second.datagrams) + joined(third.datagrams), packets(0, 31));
}

// A feed that srt-live-transmit cut into 1456-byte messages, one message to
// a call as SRT hands them over at a live rate, and in long bursts: every
// datagram but what the peer's end leaves is a full one.
TEST(TsRecutterTest, AFeedOf1456ByteChunksLeavesInFullDatagrams) {
  const std::string stream = packets(0, 2000);
  const auto all = chunks(stream, 1456);
  for (const std::size_t per_call : {std::size_t{1}, std::size_t{3}, all.size()}) {
    SCOPED_TRACE(per_call);
    TsRecutter cutter;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size(); at += per_call) {
      const std::vector<std::string> burst(all.begin() + static_cast<std::ptrdiff_t>(at),
                                           all.begin() + static_cast<std::ptrdiff_t>(std::min(at + per_call, all.size())));
      for (const auto& d : cut(cutter, burst).datagrams) out.push_back(d);
    }
    const std::size_t full = out.size();
    for (const auto& d : flushed(cutter)) out.push_back(d);
    EXPECT_EQ(joined(out), stream);
    for (std::size_t i = 0; i < full; ++i) ASSERT_EQ(out[i].size(), 1316u) << i;
    EXPECT_LE(out.size() - full, 2u);
    for (const auto& d : out) ASSERT_TRUE(whole_packets(d)) << d.size();
  }
}

}  // namespace
}  // namespace vantorelle
