#pragma once
// Cuts what a peer sends into the datagrams the fabric carries: whole
// 188-byte MPEG-TS packets, at most seven (1316 bytes) to a datagram. That is
// what an SRT connection sends at its default settings, and what stations
// and decoders take: a station's SRT listener that reads 1316 bytes at a
// time cuts a longer message short, and UDP decoders want datagrams of whole
// packets. Peers do not all send so: srt-live-transmit, at its defaults,
// sends its input in 1456-byte messages (SRT's live maximum) cut wherever
// they fall, a UDP sender may send datagrams of up to 2048 bytes, and many
// encoders wrap their packets in RTP (a 12-byte header, more with CSRCs or an
// extension, and seven packets).
//
// What it promises:
// - Every byte of MPEG-TS goes out once, in the order it came; only where
//   datagrams begin and end may change. Nothing is dropped, whatever the
//   bytes are, but a packet cut short by loss (below).
// - While nothing is carried over (below), a message that is whole packets,
//   at most seven of them, goes out as it is, uncopied: the common peers'
//   messages cost nothing more than before.
// - An RTP datagram (version 2) whose payload is whole packets goes out as
//   its packets, uncopied, in datagrams of up to seven; the datagram itself,
//   header and all, is handed on beside them as the peer sent it (Cut), for
//   readers that want RTP. Bytes are taken for RTP only where they do not
//   continue a packet a message cut short, so plain MPEG-TS is never taken
//   for it (a packet's sync byte, 0x47, reads as RTP version 1).
// - Any other message is taken as part of a stream and re-cut: its packets
//   go out in datagrams of seven, each filled from the packets before it
//   where they were left over, so that what a station gets is full
//   datagrams wherever the bytes allow. What is carried over to the next
//   message is at most six whole packets and the start of a packet the
//   message cut short: it waits for the peer's next message (at a live rate
//   of 1456-byte messages, a few milliseconds). The owner bounds the wait:
//   send_waiting_packets() when the peer pauses, flush() when it has gone.
// - Bytes that are not MPEG-TS packets, that is, with no sync byte where a
//   packet should begin, go out as they came, in datagrams of their own of
//   at most 1316 bytes, after what was carried. Packets are looked for
//   again from the next place where two sync bytes stand 188 bytes apart.
// - What is sent is never part of a packet: no listener or decoder can use
//   one, and a station that takes whole packets may take it for garbage. A
//   packet carried over that the next message does not continue (what came
//   between was lost on the way) is dropped, and so are the bytes that
//   message begins with before its first packet, when they are fewer than a
//   packet (the end of one whose start was lost); each piece is counted
//   (packets_cut_short()).
// - flush() sends the whole packets carried, and drops the start of a
//   packet: the peer has gone and nothing will complete it.
//
// It allocates nothing after it is made; the messages of one call may be
// any number and any size. One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vantorelle {

class TsRecutter {
 public:
  using Datagram = std::span<const std::byte>;
  using Datagrams = std::span<const Datagram>;

  static constexpr std::size_t kPacketSize = 188;
  static constexpr std::size_t kDatagramPackets = 7;
  static constexpr std::size_t kDatagramSize = kPacketSize * kDatagramPackets;

  // One stretch of the feed, in order: `packets` are the datagrams every
  // reader takes; `as_sent` is the same stretch as the peer sent it, which
  // is `packets` itself unless the peer sent RTP (then its RTP datagrams).
  struct Cut {
    Datagrams packets;
    Datagrams as_sent;
  };

  // Cuts `messages`, in order, and hands the result to `emit`
  // (void(const Cut&)) in one or more calls, in order. The spans point into
  // the messages or into the cutter, and are valid during the call.
  template <class Emit>
  void cut(Datagrams messages, Emit&& emit);

  // Hands the whole packets carried over to `emit`, as one datagram, and
  // drops the start of a packet (counted as cut short); nothing when nothing
  // is carried.
  template <class Emit>
  void flush(Emit&& emit);

  // Hands the whole packets carried over to `emit`, as one datagram; the
  // start of a packet stays for the message that completes it (nobody can
  // use it before).
  template <class Emit>
  void send_waiting_packets(Emit&& emit);

  // Bytes carried over to the next message.
  std::size_t carried() const noexcept { return whole_ + held_; }
  // Whether whole packets are among them.
  bool packets_waiting() const noexcept { return whole_ > 0; }
  // Pieces of packets dropped since the cutter was made: packets cut short
  // by what was lost between messages, or by the peer's end.
  std::uint64_t packets_cut_short() const noexcept { return cut_short_; }

  // Whether `message` is whole packets, at most seven of them.
  static bool whole_packets(Datagram message) noexcept;
  // The payload of `message` when it is an RTP datagram (version 2, its
  // header as long as its CSRC count and extension say, less its padding)
  // carrying whole MPEG-TS packets, any number of them; else none.
  static std::optional<Datagram> rtp_packets(Datagram message) noexcept;

 private:
  // A call of the caller's emit, without a copy of it or an allocation.
  class EmitRef {
   public:
    template <class F>
    explicit EmitRef(F& f) noexcept
        : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* target, const Cut& cut) { (*static_cast<F*>(target))(cut); }) {}
    void operator()(const Cut& cut) const { call_(target_, cut); }

   private:
    void* target_;
    void (*call_)(void*, const Cut&);
  };

  static constexpr std::size_t kBatch = 128;
  // Datagrams made of bytes from more than one place (a message and what
  // was carried) are copied together; a burst of messages needs about one
  // each.
  static constexpr std::size_t kCopies = 32;
  // An RTP datagram is a UDP datagram: its packets fit one batch.
  static constexpr std::size_t kRtpLargest = 65535;

  void cut_as_stream(Datagrams messages, EmitRef emit);
  // Sends what is carried: all of it, or only the whole packets.
  void send_carried(EmitRef emit, bool packets_only);
  // Adds one plain message, or the packets of one RTP datagram (messages[index]).
  void add(Datagram message);
  void add_rtp(std::size_t index, Datagram packets);
  // Adds packets (a run of whole ones), filling what is carried first and
  // carrying what does not fill a datagram.
  void take_packets(Datagram run);
  // Adds the whole packets carried; the start of a packet that nothing is to
  // complete is dropped.
  void release_carried();
  // Whether `message` continues the packet held over.
  bool continues_held(Datagram message) const noexcept;

  void push(Datagram datagram);
  // `first` and then `second`, copied into one datagram.
  void push_copy(Datagram first, Datagram second);
  // Pushes `bytes` in datagrams of at most kDatagramSize.
  void push_run(Datagram bytes);
  // Emits the batch.
  void send();

  std::array<Datagram, kBatch> batch_{};
  std::size_t count_ = 0;
  std::array<std::array<std::byte, kDatagramSize>, kCopies> copies_storage_{};
  std::size_t copies_ = 0;
  // During a call: where the batch goes, and the messages whose RTP
  // datagrams the batch carries the packets of (none: it carries plain
  // ones).
  const EmitRef* emit_ = nullptr;
  Datagrams messages_{};
  std::size_t rtp_from_ = 0;
  std::size_t rtp_to_ = 0;
  // What waits for the next message: `whole_` bytes of whole packets (at
  // most six), then `held_` bytes of the start of a packet a message cut
  // short.
  std::array<std::byte, kDatagramSize> carry_{};
  std::size_t whole_ = 0;
  std::size_t held_ = 0;
  // Whether the last message ended where a packet ended: a packet may then
  // begin the next one without two sync bytes to show it.
  bool aligned_ = true;
  std::uint64_t cut_short_ = 0;
};

template <class Emit>
void TsRecutter::cut(Datagrams messages, Emit&& emit) {
  if (messages.empty()) return;
  if (carried() == 0) {
    bool as_they_are = true;
    for (const auto& message : messages) {
      if (!whole_packets(message)) {
        as_they_are = false;
        break;
      }
    }
    if (as_they_are) {
      aligned_ = true;
      emit(Cut{messages, messages});
      return;
    }
  }
  cut_as_stream(messages, EmitRef(emit));
}

template <class Emit>
void TsRecutter::flush(Emit&& emit) {
  if (carried() == 0) return;
  send_carried(EmitRef(emit), false);
}

template <class Emit>
void TsRecutter::send_waiting_packets(Emit&& emit) {
  if (!packets_waiting()) return;
  send_carried(EmitRef(emit), true);
}

}  // namespace vantorelle
