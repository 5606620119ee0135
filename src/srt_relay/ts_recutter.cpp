#include "srt_relay/ts_recutter.hpp"

#include <algorithm>
#include <cstring>

namespace vantorelle {

namespace {

constexpr std::byte kSync{0x47};

// Whether a packet begins at `at`: a sync byte there and another one packet
// further on. A lone 0x47 in other bytes is not taken for a packet.
bool packet_shown_at(TsRecutter::Datagram bytes, std::size_t at) {
  return bytes[at] == kSync && at + TsRecutter::kPacketSize < bytes.size() &&
         bytes[at + TsRecutter::kPacketSize] == kSync;
}

// Whether `bytes` are whole packets, any number of them.
bool only_packets(TsRecutter::Datagram bytes) {
  if (bytes.empty() || bytes.size() % TsRecutter::kPacketSize != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += TsRecutter::kPacketSize) {
    if (bytes[at] != kSync) return false;
  }
  return true;
}

unsigned byte_at(TsRecutter::Datagram bytes, std::size_t at) { return std::to_integer<unsigned>(bytes[at]); }

}  // namespace

bool TsRecutter::whole_packets(Datagram message) noexcept {
  return message.size() <= kDatagramSize && only_packets(message);
}

std::optional<TsRecutter::Datagram> TsRecutter::rtp_packets(Datagram message) noexcept {
  // RFC 3550: version, padding, extension and CSRC count in the first byte.
  constexpr std::size_t kFixedHeader = 12;
  if (message.size() < kFixedHeader + kPacketSize || message.size() > kRtpLargest) return std::nullopt;
  const unsigned first = byte_at(message, 0);
  if ((first >> 6) != 2) return std::nullopt;
  std::size_t header = kFixedHeader + 4 * (first & 0x0F);
  if ((first & 0x10) != 0) {
    // The extension: a profile word, then its length in 32-bit words.
    if (message.size() < header + 4) return std::nullopt;
    header += 4 + 4 * ((byte_at(message, header + 2) << 8) | byte_at(message, header + 3));
  }
  std::size_t end = message.size();
  if ((first & 0x20) != 0) {
    // The last byte counts the padding, itself included.
    const std::size_t padding = byte_at(message, end - 1);
    if (padding == 0 || header + padding > end) return std::nullopt;
    end -= padding;
  }
  if (header >= end) return std::nullopt;
  const Datagram payload = message.subspan(header, end - header);
  if (!only_packets(payload)) return std::nullopt;
  return payload;
}

void TsRecutter::push(Datagram datagram) {
  if (count_ == kBatch) send();
  batch_[count_++] = datagram;
}

void TsRecutter::push_copy(Datagram first, Datagram second) {
  if (count_ == kBatch || copies_ == kCopies) send();
  auto& copy = copies_storage_[copies_++];
  std::memcpy(copy.data(), first.data(), first.size());
  if (!second.empty()) std::memcpy(copy.data() + first.size(), second.data(), second.size());
  batch_[count_++] = Datagram(copy.data(), first.size() + second.size());
}

void TsRecutter::push_run(Datagram bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kDatagramSize);
    push(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

void TsRecutter::send() {
  if (count_ > 0) {
    const Datagrams packets(batch_.data(), count_);
    if (rtp_to_ > rtp_from_) {
      (*emit_)(Cut{packets, messages_.subspan(rtp_from_, rtp_to_ - rtp_from_)});
    } else {
      (*emit_)(Cut{packets, packets});
    }
  }
  count_ = 0;
  copies_ = 0;
  rtp_from_ = 0;
  rtp_to_ = 0;
}

void TsRecutter::cut_as_stream(Datagrams messages, EmitRef emit) {
  emit_ = &emit;
  messages_ = messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Datagram message = messages[i];
    if (!continues_held(message)) {
      if (const auto packets = rtp_packets(message)) {
        add_rtp(i, *packets);
        continue;
      }
    }
    // The batch carries either plain datagrams or RTP ones' packets.
    if (rtp_to_ > rtp_from_) send();
    add(message);
  }
  send();
  emit_ = nullptr;
  messages_ = {};
}

void TsRecutter::send_carried(EmitRef emit, bool packets_only) {
  emit_ = &emit;
  if (packets_only) {
    push_copy(Datagram(carry_.data(), whole_), {});
    std::memmove(carry_.data(), carry_.data() + whole_, held_);
    whole_ = 0;
  } else {
    release_carried();
  }
  send();
  emit_ = nullptr;
}

bool TsRecutter::continues_held(Datagram message) const noexcept {
  if (held_ == 0) return false;
  const std::size_t missing = kPacketSize - held_;
  // Bytes that end where the next packet begins (or end the message).
  return message.size() <= missing || message[missing] == kSync;
}

void TsRecutter::release_carried() {
  if (whole_ > 0) push_copy(Datagram(carry_.data(), whole_), {});
  if (held_ > 0) ++cut_short_;
  whole_ = 0;
  held_ = 0;
}

void TsRecutter::take_packets(Datagram run) {
  if (whole_ > 0) {
    const std::size_t room = kDatagramSize - whole_;
    if (run.size() < room) {
      std::memcpy(carry_.data() + whole_, run.data(), run.size());
      whole_ += run.size();
      return;
    }
    push_copy(Datagram(carry_.data(), whole_), run.first(room));
    whole_ = 0;
    run = run.subspan(room);
  }
  while (run.size() >= kDatagramSize) {
    push(run.first(kDatagramSize));
    run = run.subspan(kDatagramSize);
  }
  if (!run.empty()) {
    std::memcpy(carry_.data(), run.data(), run.size());
    whole_ = run.size();
  }
}

void TsRecutter::add_rtp(std::size_t index, Datagram packets) {
  if (rtp_to_ == rtp_from_) {
    // Plain datagrams before it go first, and what was carried before
    // them. (While the batch carries RTP packets nothing is carried: a
    // plain message would have sent them first.)
    release_carried();
    send();
  }
  const std::size_t datagrams = (packets.size() + kDatagramSize - 1) / kDatagramSize;
  if (count_ + datagrams > kBatch) send();
  push_run(packets);
  if (rtp_to_ == rtp_from_) rtp_from_ = index;
  rtp_to_ = index + 1;
  aligned_ = true;
}

void TsRecutter::add(Datagram message) {
  std::size_t at = 0;
  // Whether `at` is where a packet ended, so that a sync byte there begins
  // the next one.
  bool after_packet = aligned_;
  if (held_ > 0) {
    const std::size_t missing = kPacketSize - held_;
    if (message.size() < missing) {
      std::memcpy(carry_.data() + whole_ + held_, message.data(), message.size());
      held_ += message.size();
      return;
    }
    if (continues_held(message)) {
      std::memcpy(carry_.data() + whole_ + held_, message.data(), missing);
      whole_ += kPacketSize;
      held_ = 0;
      if (whole_ == kDatagramSize) {
        push_copy(Datagram(carry_.data(), whole_), {});
        whole_ = 0;
      }
      at = missing;
      after_packet = true;
    } else {
      // What came between was lost: the start of a packet is dropped, and
      // the end of one that the message begins with (fewer bytes than a
      // packet, then a packet); the whole packets carried wait on for the
      // packets that follow.
      held_ = 0;
      ++cut_short_;
      after_packet = false;
      if (message[0] != kSync) {
        std::size_t next = 1;
        while (next < kPacketSize && next < message.size() && !packet_shown_at(message, next)) ++next;
        if (next < kPacketSize && next < message.size()) {
          ++cut_short_;
          at = next;
          after_packet = true;
        }
      }
    }
  } else if (whole_packets(message)) {
    // The peer's own datagram of packets goes as it came, after what was
    // carried.
    release_carried();
    push(message);
    aligned_ = true;
    return;
  } else if (whole_ > 0) {
    after_packet = true;
  }

  while (at < message.size()) {
    if (message[at] == kSync && (after_packet || packet_shown_at(message, at))) {
      std::size_t end = at;
      while (end + kPacketSize <= message.size() && message[end] == kSync) end += kPacketSize;
      if (end > at) {
        take_packets(message.subspan(at, end - at));
        at = end;
        after_packet = true;
        continue;
      }
      // The start of a packet that the next message is to complete.
      held_ = message.size() - at;
      std::memcpy(carry_.data() + whole_, message.data() + at, held_);
      at = message.size();
      break;
    }
    // Packets carried go before bytes that are not packets.
    release_carried();
    std::size_t next = at + 1;
    while (next < message.size() && !packet_shown_at(message, next)) ++next;
    push_run(message.subspan(at, next - at));
    at = next;
    after_packet = false;
  }
  aligned_ = held_ > 0 || after_packet;
}

}  // namespace vantorelle
