#include "srt_relay/ts_recutter.hpp"

#include <algorithm>
#include <cstring>

namespace vantorelle {

namespace {

constexpr std::byte kSync{0x47};

// Whether a packet begins at `at`: a sync byte there and another one packet
// further on. A lone 0x47 in other bytes is not taken for a packet.
bool packet_shown_at(std::span<const std::byte> bytes, std::size_t at) {
  return bytes[at] == kSync && at + TsRecutter::kPacketSize < bytes.size() &&
         bytes[at + TsRecutter::kPacketSize] == kSync;
}

}  // namespace

bool TsRecutter::whole_packets(std::span<const std::byte> message) noexcept {
  if (message.empty() || message.size() > kDatagramSize || message.size() % kPacketSize != 0) return false;
  for (std::size_t at = 0; at < message.size(); at += kPacketSize) {
    if (message[at] != kSync) return false;
  }
  return true;
}

void TsRecutter::push_run(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kDatagramSize);
    batch_[count_++] = bytes.first(n);
    bytes = bytes.subspan(n);
  }
}

void TsRecutter::take_held_as_is() {
  auto& copy = copies_storage_[copies_++];
  std::memcpy(copy.data(), held_bytes_.data(), held_);
  batch_[count_++] = std::span<const std::byte>(copy.data(), held_);
  held_ = 0;
}

void TsRecutter::add(std::span<const std::byte> piece) {
  std::size_t at = 0;
  // Whether `at` is where a packet ended, so that a sync byte there begins
  // the next one.
  bool after_packet = aligned_;
  if (held_ > 0) {
    const std::size_t missing = kPacketSize - held_;
    if (piece.size() < missing) {
      std::memcpy(held_bytes_.data() + held_, piece.data(), piece.size());
      held_ += piece.size();
      return;
    }
    // The packet is completed only by bytes that end where the next packet
    // begins (or end the piece).
    if (piece.size() == missing || piece[missing] == kSync) {
      auto& copy = copies_storage_[copies_++];
      std::memcpy(copy.data(), held_bytes_.data(), held_);
      std::memcpy(copy.data() + held_, piece.data(), missing);
      batch_[count_++] = std::span<const std::byte>(copy.data(), kPacketSize);
      held_ = 0;
      at = missing;
      after_packet = true;
    } else {
      take_held_as_is();
      after_packet = false;
    }
  } else if (whole_packets(piece)) {
    batch_[count_++] = piece;
    aligned_ = true;
    return;
  }

  while (at < piece.size()) {
    if (piece[at] == kSync && (after_packet || packet_shown_at(piece, at))) {
      std::size_t end = at;
      while (end + kPacketSize <= piece.size() && piece[end] == kSync) end += kPacketSize;
      if (end > at) {
        push_run(piece.subspan(at, end - at));
        at = end;
        after_packet = true;
        continue;
      }
      // The start of a packet that the next message is to complete.
      held_ = piece.size() - at;
      std::memcpy(held_bytes_.data(), piece.data() + at, held_);
      at = piece.size();
      break;
    }
    std::size_t next = at + 1;
    while (next < piece.size() && !packet_shown_at(piece, next)) ++next;
    push_run(piece.subspan(at, next - at));
    at = next;
    after_packet = false;
  }
  aligned_ = held_ > 0 || after_packet;
}

}  // namespace vantorelle
