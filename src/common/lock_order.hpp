#pragma once
// The ranks of the locks that nest on the datagram path, outermost first.
// One thread carries a datagram from an SRT ingest to a station's slot
// (docs/ARCHITECTURE.md, "One datagram ..."), under:
//   1. the forwarding socket's state lock, while its reactor thread drains
//      it into the relay's sink (srt/reactor.hpp);
//   2. a pump receiver's lock, while the group's sinks run
//      (srt_relay/datagram_pump.hpp): inside (1) through an SRT ingest's
//      local publisher, or alone (a pump thread, a UDP ingest, the slate);
//   3. the sending socket's state lock, around one send (SrtSender::send),
//      taken by a sink inside (2).
// The pump's registry lock comes before them all and is never taken inside
// any of them; the configuration lock (SharedConfig) is never taken on the
// path at all.
//
// The socket locks of (1) and (3) are one member of one type (a socket
// forwards or sends, never both, so they are never the same lock), and the
// analysis tells locks apart by their declaration, not by their object; and
// a sink cannot name the lock its caller took. Hence these ranks: they lock
// nothing and stand for "a lock of this rank is held".
// - Whoever calls a sink holds the rank with the lock (LockGuard's rank
//   argument, or LockRank::held() where the lock was taken by the caller),
//   and the sink's callbacks require it (SrtForwardSink: forwarding_socket;
//   DatagramSink: pump_receiver). An override repeats the requirement, so
//   that its body is checked with the rank held.
// - What takes a lock of a rank excludes that rank and the later ones, and
//   what takes the registry excludes them all
//   (VANTORELLE_EXCLUDES_DATAGRAM_PATH). So a sink that starts or ends a
//   watch or a publisher, hands datagrams to a group's watches, starts a
//   forward or reads the configuration does not compile.
// - The order itself is declared (acquired_after here, acquired_before on
//   the registry) and checked wherever one function takes two of them.
//
// What the declarations cannot say stays in prose where the code is: that a
// forward lets go of its sink only after (1) (its end takes the registry),
// that (3) takes nothing while held (the send is a callback the analysis
// does not follow), that no lock is held across a co_await, and that the
// leaf locks (a feed's failure, the telemetry tables) take nothing of ours.

#include "common/thread_annotations.hpp"

namespace vantorelle::lock_order {

inline constexpr LockRank forwarding_socket{};
inline constexpr LockRank pump_receiver VANTORELLE_ACQUIRED_AFTER(forwarding_socket){};
inline constexpr LockRank sending_socket VANTORELLE_ACQUIRED_AFTER(pump_receiver){};

}  // namespace vantorelle::lock_order

// For what takes the pump's registry lock, or a forwarding socket's: never
// from inside a lock of the path.
#define VANTORELLE_EXCLUDES_DATAGRAM_PATH                                                                     \
  VANTORELLE_EXCLUDES(::vantorelle::lock_order::forwarding_socket, ::vantorelle::lock_order::pump_receiver, \
                      ::vantorelle::lock_order::sending_socket)
