#pragma once
// The datagram pump: a few threads of the relay engine, each waiting (epoll)
// on its share of the fabric receivers that relays forward from, reading what
// arrives in batches and handing each batch to the relay's sink on that same
// thread. A forwarded datagram thus wakes one thread and crosses none; the
// relay's task only takes the decisions (route, slate, connection) a few
// times a second.
//
// The pump threads belong to an execution context (the runtime's io_context)
// as an Asio service, like the SRT reactors: the runtime's owner sizes them
// (install_datagram_pump), they stop when the context shuts down, and a test
// that makes its own io_context gets a pump of its own. Relays reach the pump
// of the executor they run on (datagram_pump).
//
// Locks on the datagram path, outermost first:
//   1. an SRT socket's state lock (srt/reactor.hpp), held while its reactor
//      thread drains the socket into a forwarding sink;
//   2. a pump receiver's lock, held while its sinks run: taken inside (1) by
//      the local publisher of an SRT ingest or a program-out pull
//      (hand_to_watches), and on its own by the local publishers of a UDP
//      ingest and of the slate, and by a pump thread;
//   3. a sending SRT socket's state lock (SrtSender::send), taken by a sink.
// The pump's registry lock is taken only to start and end watches and
// publishers, from tasks, never while (1) to (3) are held, and it takes (2)
// only. The order has no cycle: (3) is held around one send and takes nothing
// inside it; (2) takes only (3); (1) takes only (2) and, through (2), (3) of
// another socket, since a relay reads one connection and sends on another.
// A sink must therefore never start or end a watch or a publisher. The
// declarations below state these rules for the compiler (common/lock_order.hpp).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include "common/expected.hpp"
#include "common/lock_order.hpp"
#include "srt_relay/multicast.hpp"

namespace vantorelle {

class PumpCore;

// The pump of an execution context. Opaque: relays use it through
// watch_group and publish_locally.
class DatagramPump;

// Starts the pump threads of `context` with `threads` threads (0: half the
// processors, one to four). Called once, by the runtime's owner, before any
// relay runs on the context; a context whose first watch starts without it
// gets the default.
void install_datagram_pump(boost::asio::execution_context& context, unsigned threads = 0);

// The pump of the context that `executor` belongs to.
DatagramPump& datagram_pump(const boost::asio::any_io_executor& executor);

// Which form of a feed a sink takes. Every reader of a group gets MPEG-TS
// packets; an in-process publisher whose peer wrapped them in RTP also hands
// its watches the peer's datagrams as they came (LocalPublisher), and a sink
// that takes those gets them instead: a UDP station's receiver may expect
// RTP. A feed that is not RTP, and any group read from the network, comes
// the same in both forms.
enum class SinkTakes { packets, as_sent };

// Takes the datagrams of one watched receiver on a pump thread, or on the
// thread of an in-process publisher of the group (LocalPublisher); never two
// calls at once. It must be quick and must not wait, nor start or end a
// watch or a publisher; it is never called again once its watch is gone.
// It runs under the receiver's lock, (2) above; an override repeats the
// requirement.
class DatagramSink {
 public:
  explicit DatagramSink(SinkTakes takes = SinkTakes::packets) noexcept : takes_(takes) {}
  virtual ~DatagramSink() = default;
  SinkTakes takes() const noexcept { return takes_; }
  // A batch of datagrams in arrival order (empty ones included); the spans
  // are valid for the call. A datagram longer than kFabricDatagramMax
  // arrives cut to that length.
  virtual void received(std::span<const std::span<const std::byte>> datagrams)
      VANTORELLE_REQUIRES(lock_order::pump_receiver) = 0;
  // The kernel dropped `count` datagrams for this receiver because its
  // buffer was full: the relay fell behind.
  virtual void overflowed(std::uint64_t count) VANTORELLE_REQUIRES(lock_order::pump_receiver) = 0;
  // The receiver failed; the watch stops reading it.
  virtual void failed(boost::system::error_code error) VANTORELLE_REQUIRES(lock_order::pump_receiver) = 0;

 private:
  const SinkTakes takes_;
};

// One fabric receiver being watched. Move-only; destroying it stops the
// sink's calls (waiting for one in progress) and closes the receiver.
class DatagramWatch {
 public:
  DatagramWatch() noexcept = default;
  DatagramWatch(DatagramWatch&& other) noexcept;
  DatagramWatch& operator=(DatagramWatch&& other) noexcept VANTORELLE_EXCLUDES_DATAGRAM_PATH;
  DatagramWatch(const DatagramWatch&) = delete;
  DatagramWatch& operator=(const DatagramWatch&) = delete;
  ~DatagramWatch() VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  explicit operator bool() const noexcept { return entry_ != nullptr; }
  void reset() noexcept VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  struct Entry;

 private:
  friend Expected<DatagramWatch, boost::system::error_code> watch_group(DatagramPump& pump,
                                                                        const MulticastGroup& group,
                                                                        std::shared_ptr<DatagramSink> sink,
                                                                        unsigned lane);
  explicit DatagramWatch(Entry* entry) noexcept : entry_(entry) {}
  Entry* entry_ = nullptr;
};

// Joins `group` (as bind_multicast_receiver does, with a receive buffer
// large enough to ride out a stall) and forwards what it receives to `sink`
// on a pump thread. Watches of one group share one receiver: each datagram
// is read once and given to their sinks in turn, on the thread of the lane
// the first of them gave (so sinks of one group never run at once); a
// receiver that failed is opened afresh for the next watch. Errors: those
// of opening the receiver.
Expected<DatagramWatch, boost::system::error_code> watch_group(DatagramPump& pump, const MulticastGroup& group,
                                                               std::shared_ptr<DatagramSink> sink, unsigned lane)
    VANTORELLE_EXCLUDES_DATAGRAM_PATH;

struct PumpReceiver;

// An in-process publisher of a group, such as an SRT ingest: what it sends
// on the group it also hands to the group's watches here, on its own
// thread, and while it is there their socket on the group is closed, so a
// datagram neither wakes a pump thread nor crosses the kernel twice. Other
// listeners of the group (FFmpeg's, other programs') still receive it from
// the network, as packets: a peer's RTP reaches only the watches here that
// take it (SinkTakes), which is how the group needs no second one for it.
// Move-only; destroying it gives the watches their socket again.
class LocalPublisher {
 public:
  LocalPublisher() noexcept = default;
  LocalPublisher(LocalPublisher&& other) noexcept;
  LocalPublisher& operator=(LocalPublisher&& other) noexcept VANTORELLE_EXCLUDES_DATAGRAM_PATH;
  LocalPublisher(const LocalPublisher&) = delete;
  LocalPublisher& operator=(const LocalPublisher&) = delete;
  ~LocalPublisher() VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  // Hands datagrams just sent on the group to its watches' sinks. Must not
  // be called from a sink.
  void hand_to_watches(std::span<const std::span<const std::byte>> datagrams) const
      VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket) {
    hand_to_watches(datagrams, datagrams);
  }
  // The same, for datagrams the peer sent in another form (`as_sent`, the
  // same stretch of the feed: RTP datagrams whose packets `datagrams` are),
  // which go to the sinks that take that form (SinkTakes::as_sent) instead.
  // Both are handed over under one taking of the receiver's lock.
  void hand_to_watches(std::span<const std::span<const std::byte>> datagrams,
                       std::span<const std::span<const std::byte>> as_sent) const
      VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  void reset() noexcept VANTORELLE_EXCLUDES_DATAGRAM_PATH;

 private:
  friend LocalPublisher publish_locally(DatagramPump& pump, const MulticastGroup& group);
  LocalPublisher(std::shared_ptr<PumpCore> core, PumpReceiver* receiver) noexcept
      : core_(std::move(core)), receiver_(receiver) {}
  std::shared_ptr<PumpCore> core_;
  PumpReceiver* receiver_ = nullptr;
};

// Starts publishing `group` from this process. Everything the publisher
// sends on the group must also be handed to hand_to_watches(), in the same order;
// one publisher per group at a time.
LocalPublisher publish_locally(DatagramPump& pump, const MulticastGroup& group) VANTORELLE_EXCLUDES_DATAGRAM_PATH;

// A lane for a new relay: relays are spread over the pump threads in turn.
unsigned next_pump_lane() noexcept;

}  // namespace vantorelle
