#pragma once
// Cuts what a peer sends into the datagrams the fabric carries: whole
// 188-byte MPEG-TS packets, at most seven (1316 bytes) to a datagram. That is
// what an SRT connection sends at its default settings, and what stations
// and decoders take: a station's SRT listener that reads 1316 bytes at a
// time cuts a longer message short, and UDP decoders want datagrams of whole
// packets. Peers do not all send so: srt-live-transmit, at its defaults,
// sends its input in 1456-byte messages (SRT's live maximum) cut wherever
// they fall, and a UDP sender may send datagrams of up to 2048 bytes.
//
// What it promises:
// - Every byte goes out once, in the order it came; only where datagrams
//   begin and end may change. Nothing is dropped, whatever the bytes are.
// - While no packet is held over, a message that is whole packets, at most
//   seven of them, goes out as it is, uncopied: the common peers' messages
//   cost nothing more than before.
// - Any other message is taken as part of a stream: its whole packets go
//   out at once, in datagrams of up to seven; the start of a packet that
//   the message cut short is held until the next message completes it.
// - Bytes that are not MPEG-TS packets, that is, with no sync byte (0x47)
//   where a packet should begin, go out as they came, in datagrams of their
//   own of at most 1316 bytes. Packets are looked for again from the next
//   place where two sync bytes stand 188 bytes apart. A packet held over
//   that the next message does not continue (what came between was lost on
//   the way) goes out so too, as it is.
// - flush() sends what is held, as it is: the peer has gone.
//
// It allocates nothing after it is made; the messages of one call may be
// any number and any size. One thread at a time.

#include <array>
#include <cstddef>
#include <span>

namespace vantorelle {

class TsRecutter {
 public:
  using Datagrams = std::span<const std::span<const std::byte>>;

  static constexpr std::size_t kPacketSize = 188;
  static constexpr std::size_t kDatagramPackets = 7;
  static constexpr std::size_t kDatagramSize = kPacketSize * kDatagramPackets;

  // Cuts `messages`, in order, and hands the datagrams to `emit`
  // (void(Datagrams)) in one or more batches, in order. A batch's spans point
  // into the messages or into the cutter, and are valid during its call.
  template <class Emit>
  void cut(Datagrams messages, Emit&& emit);

  // Hands what is held of a packet to `emit`, as one datagram; nothing when
  // nothing is held.
  template <class Emit>
  void flush(Emit&& emit);

  // Whether `message` is whole packets, at most seven of them.
  static bool whole_packets(std::span<const std::byte> message) noexcept;

 private:
  // The most datagrams a piece of a message may add to a batch.
  static constexpr std::size_t kPiece = 2048;
  static constexpr std::size_t kMaxPerPiece = 4 + 2 * (kPiece / kPacketSize + 1) + kPiece / kDatagramSize;
  static constexpr std::size_t kBatch = 128;
  // A datagram copied together (a packet completed from held bytes, or held
  // bytes going out as they are): at most one per piece.
  static constexpr std::size_t kCopies = kBatch / 2;

  // Adds the datagrams of one piece to the batch; there is room for them.
  void add(std::span<const std::byte> piece);
  // The held bytes, as one datagram of their own.
  void take_held_as_is();
  bool room_for_piece() const noexcept { return count_ + kMaxPerPiece <= kBatch && copies_ < kCopies; }
  Datagrams batch() const noexcept { return Datagrams(batch_.data(), count_); }
  void clear() noexcept {
    count_ = 0;
    copies_ = 0;
  }
  // Pushes `bytes` in datagrams of at most kDatagramSize.
  void push_run(std::span<const std::byte> bytes);

  std::array<std::span<const std::byte>, kBatch> batch_{};
  std::size_t count_ = 0;
  std::array<std::array<std::byte, kPacketSize>, kCopies> copies_storage_{};
  std::size_t copies_ = 0;
  // The start of a packet a message cut short.
  std::array<std::byte, kPacketSize> held_bytes_{};
  std::size_t held_ = 0;
  // Whether the last message ended where a packet ended: a packet may then
  // begin the next one without two sync bytes to show it.
  bool aligned_ = true;
};

template <class Emit>
void TsRecutter::cut(Datagrams messages, Emit&& emit) {
  if (messages.empty()) return;
  if (held_ == 0) {
    bool as_they_are = true;
    for (const auto& message : messages) {
      if (!whole_packets(message)) {
        as_they_are = false;
        break;
      }
    }
    if (as_they_are) {
      aligned_ = true;
      emit(messages);
      return;
    }
  }
  for (auto message : messages) {
    while (!message.empty()) {
      if (!room_for_piece()) {
        emit(batch());
        clear();
      }
      const auto piece = message.first(message.size() < kPiece ? message.size() : kPiece);
      add(piece);
      message = message.subspan(piece.size());
    }
  }
  if (count_ > 0) emit(batch());
  clear();
}

template <class Emit>
void TsRecutter::flush(Emit&& emit) {
  if (held_ == 0) return;
  take_held_as_is();
  emit(batch());
  clear();
}

}  // namespace vantorelle
