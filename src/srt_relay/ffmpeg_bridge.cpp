/*
 * Builds the FFmpeg argument lists the relay's bridges run, and runs the children: the ingest
 * bridge starts one child, waits for it to exit, pauses, and starts another, forever, while the
 * output bridge follows the station's routing and swaps its child whenever the routed group
 * changes. The output bridge's loop alternates between a route check, at most once per route_check
 * span, and reading progress datagrams from its own loopback socket, whose total_size values
 * become bytes counted by OutputActivity. A child's standard error goes to a non-blocking pipe
 * whose tail, drained at each check, becomes the failure text once the child ends by itself. In
 * that text the URL is shortened to its address and its path is hidden.
 */
#include "srt_relay/ffmpeg_bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task.hpp"
#include "common/log.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/output_activity.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/transports.hpp"
#include "srt_relay/wait_ticker.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const Ipv4 kAnyAddress = Ipv4::any();

}  // namespace

// Each step runs only if the one before succeeded, so the first error is the one returned. Port 0
// lets the system choose; callers read the port back from local_endpoint.
Expected<udp::socket, boost::system::error_code> open_loopback_receiver(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return unexpected(ec);
  return socket;
}

// Only aborts are rethrown, so cancellation still unwinds the task, while any other failure lets
// the caller go on.
asio::awaitable<void> kill_and_reap(ChildProcess& child) {
  try {
    co_await child.async_kill_and_wait();
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
}

namespace {

// What an output child writes to its standard error, read without waiting,
// of which only the tail is kept: a child that ends by itself said there why.
// The reading end is this process's, non-blocking; the writing end goes to
// the child and is closed here once the child has it.
class ChildErrors {
 public:
  // Only the read end is made non-blocking: drain must return at once when the child has written
  // nothing. On failure both ends are closed here, since no object owns them yet.
  static std::optional<ChildErrors> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::nullopt;
    }
    return ChildErrors(fds[0], fds[1]);
  }

  // The moved-from object is left holding -1 on both ends, so its destructor closes nothing the
  // new owner now uses.
  ChildErrors(ChildErrors&& other) noexcept
      : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)), tail_(std::move(other.tail_)) {}
  ChildErrors& operator=(ChildErrors&& other) noexcept {
    if (this != &other) {
      close_both();
      read_ = std::exchange(other.read_, -1);
      write_ = std::exchange(other.write_, -1);
      tail_ = std::move(other.tail_);
    }
    return *this;
  }
  ~ChildErrors() { close_both(); }

  int child_end() const { return write_; }
  // Called right after the spawn, whether it succeeded or not, so that this process keeps no write
  // end of its own and descriptors do not pile up across restarts.
  void close_child_end() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Takes what the child has written so far.
  void drain() {
    std::array<char, 4096> buf;
    for (;;) {
      // Loops until read returns 0 (end of file) or -1 (nothing more now, or an error); both end
      // the drain.
      const ssize_t n = ::read(read_, buf.data(), buf.size());
      if (n <= 0) return;
      tail_.append(buf.data(), static_cast<std::size_t>(n));
      // Keeps only the last kKept bytes: a tail of 4000 plus 200 bytes read is 4200, so the first
      // 200 are erased.
      if (tail_.size() > kKept) tail_.erase(0, tail_.size() - kKept);
    }
  }

  const std::string& tail() const { return tail_; }

 private:
  static constexpr std::size_t kKept = 4096;
  ChildErrors(int read_end, int write_end) : read_(read_end), write_(write_end) {}
  void close_both() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
    close_child_end();
  }
  int read_ = -1;
  int write_ = -1;
  std::string tail_;
};

// Only the group is compared by the output bridge, so a routing change that keeps the same group
// does not restart the child.
std::optional<MulticastGroup> group_of(const std::optional<RoutedFeed>& routed) {
  if (!routed) return std::nullopt;
  return routed->group;
}

}  // namespace

std::string output_address(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = url.find('/', host);
  return std::string(url.substr(0, path));
}

namespace {

// A line of FFmpeg's that says why: not empty, and not one whose reason it
// left empty ("Error initializing output stream 0:0 -- ").
bool says_why(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  // Trailing spaces are trimmed first, so a line ending in "-- " counts as ending in "--".
  return !line.empty() && !line.ends_with("--");
}

}  // namespace

std::optional<std::string> output_failure_reason(std::string_view errors, std::string_view url) {
  std::string_view line;
  while (!errors.empty()) {
    // Lines are read from the end: the text after the last CR or LF is the last line. A trailing
    // newline yields an empty line, which is skipped; when no line says why, line is left empty
    // and the result is none.
    const std::size_t end = errors.find_last_of("\r\n");
    line = end == std::string_view::npos ? errors : errors.substr(end + 1);
    if (says_why(line)) break;
    line = {};
    if (end == std::string_view::npos) break;
    errors = errors.substr(0, end);
  }
  // FFmpeg's "[tcp @ 0x55c1fdad99c0] " differs from child to child.
  if (line.starts_with('[')) {
    const std::size_t close = line.find("] ");
    // The prefix is removed only when " @ 0x" comes before the first "] ", so other bracketed text
    // stays.
    if (close != std::string_view::npos && line.substr(0, close).find(" @ 0x") != std::string_view::npos) {
      line.remove_prefix(close + 2);
    }
  }
  std::string reason(line);
  if (reason.empty()) return std::nullopt;
  const std::string address = output_address(url);
  if (!url.empty() && reason.starts_with(std::string(url) + ": ")) reason.erase(0, url.size() + 2);
  // The path of an RTMP URL may be a stream key: it stays out of the text.
  const std::string_view path = url.substr(std::min(url.size(), address.size() + 1));
  // The whole URL goes first, replaced by its address; since the path lies inside the URL,
  // replacing it first would leave a mangled URL behind. The search resumes past the inserted text
  // so a replacement is not scanned again.
  for (const std::string_view secret : {url, path}) {
    if (secret.empty()) continue;
    const std::string shown = secret == url ? address : std::string("…");
    for (std::size_t at = reason.find(secret); at != std::string::npos; at = reason.find(secret, at + shown.size())) {
      reason.replace(at, secret.size(), shown);
    }
  }
  return reason;
}

// A reason from standard error wins; otherwise the exit status says how the child ended, by code
// or by signal.
std::string output_failure_text(std::string_view url, std::string_view errors, const ExitStatus& status) {
  std::string text = "ffmpeg output to " + output_address(url) + " failed: ";
  if (auto reason = output_failure_reason(errors, url)) {
    text += *reason;
  } else if (status.exited()) {
    text += "it exited with status " + std::to_string(status.code());
  } else {
    text += "it was killed by signal " + std::to_string(status.signal());
  }
  return text;
}

const std::vector<std::string>& relay_ffmpeg_prefix() {
  // Built once on first use and returned by reference, so each caller copies it into its own
  // argument list.
  static const std::vector<std::string> prefix{"-hide_banner", "-loglevel", "error", "-nostdin"};
  return prefix;
}

std::string fabric_output_url(const MulticastGroup& group) {
  return group.udp_url() + "?pkt_size=1316&localaddr=127.0.0.1";
}

std::string fabric_input_url(const MulticastGroup& group) { return group.udp_url() + "?localaddr=127.0.0.1"; }

std::string escape_url_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes up to 0x20 take in the control characters and the space; "a b" becomes "a%20b", the
    // high nibble 2 and the low nibble 0 each looked up in kHex.
    if (c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::string> rtmp_input_args(const Source& site) {
  std::string url = "rtmp://" + host_port_text(kAnyAddress, ingest_port(site.index));
  url += "/live/";
  url += escape_url_path(site.id);
  return {"-listen", "1", "-i", std::move(url)};
}

std::vector<std::string> rist_input_args(const Source& site) {
  return {"-i", "rist://@" + host_port_text(kAnyAddress, ingest_port(site.index))};
}

std::vector<std::string> rtmp_output_args(const Ipv4& host, std::uint16_t port, std::string_view path) {
  std::string url = "rtmp://" + host_port_text(host, port);
  url += '/';
  url += escape_url_path(path);
  return {"-c", "copy", "-f", "flv", std::move(url)};
}

std::vector<std::string> rist_output_args(const Ipv4& host, std::uint16_t port) {
  return {"-c", "copy", "-f", "mpegts", "rist://" + host_port_text(host, port)};
}

std::vector<std::string> ingest_bridge_args(const std::vector<std::string>& input_args, const MulticastGroup& group) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  args.insert(args.end(), input_args.begin(), input_args.end());
  // The copy codec and the mpegts muxer come after the input arguments, so they apply to the
  // fabric output.
  for (const char* a : {"-c", "copy", "-f", "mpegts"}) args.emplace_back(a);
  args.push_back(fabric_output_url(group));
  return args;
}

std::vector<std::string> progress_report_args(std::uint16_t port) {
  return {"-progress", "udp://127.0.0.1:" + std::to_string(port), "-stats_period", "0.5"};
}

std::optional<std::uint64_t> progress_total_size(std::string_view report) {
  constexpr std::string_view kKey = "total_size=";
  std::optional<std::uint64_t> total;
  std::size_t at = 0;
  // Every line is read and a later valid value replaces an earlier one, so the report's last total
  // counts. A value with anything after its digits, such as "N/A", is ignored and leaves the
  // earlier one in place.
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string_view::npos) end = report.size();
    const std::string_view line = report.substr(at, end - at);
    if (line.starts_with(kKey)) {
      const std::string_view digits = line.substr(kKey.size());
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) total = value;
    }
    // One past the end of the report ends the loop, including when the last line has no newline.
    at = end + 1;
  }
  return total;
}

std::vector<std::string> output_bridge_args(const MulticastGroup& group, const std::vector<std::string>& output_args,
                                            std::optional<std::uint16_t> progress_port) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  // The progress options go with the prefix, before "-i", and only when a report port exists.
  if (progress_port) {
    const auto progress = progress_report_args(*progress_port);
    args.insert(args.end(), progress.begin(), progress.end());
  }
  args.emplace_back("-i");
  args.push_back(fabric_input_url(group));
  args.insert(args.end(), output_args.begin(), output_args.end());
  return args;
}

asio::awaitable<void> await_child_exit(ChildProcess& child) {
  try {
    co_await child.async_wait_exit();
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
}

asio::awaitable<void> run_ffmpeg_ingest_bridge(std::vector<std::string> input_args,
                                               std::optional<RelayBookkeeping> bookkeeping, MulticastGroup group,
                                               RelayTimings timings, std::filesystem::path data_folder) {
  std::string program = resolve_transports_exe(data_folder);
  const std::vector<std::string> args = ingest_bridge_args(input_args, group);
  // The inner block ends the child's scope before the pause, so each attempt starts with a fresh
  // handle. Only an abort, thrown out of a co_await, leaves the loop.
  for (;;) {
    {
      auto spawned = spawn_transports(program, data_folder, args);
      if (!spawned) {
        std::string message = "ffmpeg ingest bridge failed to spawn (" + program + "): ";
        message += spawned.error().message();
        append_log(message);
        if (bookkeeping) bookkeeping->record_error(std::move(message));
      } else {
        ChildProcess child = std::move(*spawned);
        if (bookkeeping) bookkeeping->connected();
        co_await await_child_exit(child);
        if (bookkeeping) bookkeeping->disconnected();
      }
    }
    co_await pause(timings.retry_delay);
  }
}

namespace {

asio::awaitable<void> site_ingest_bridge(Source site, RelayContext context, std::vector<std::string> input) {
  std::optional<RelayBookkeeping> bookkeeping = context.bookkeeping(site.id, ingest_label(site.name));
  const MulticastGroup group = MulticastGroup::site(site.index);
  co_await run_ffmpeg_ingest_bridge(std::move(input), std::move(bookkeeping), group, context.timings,
                                    context.data_folder);
}

}  // namespace

asio::awaitable<void> rtmp_source_ingest(Source site, RelayContext context) {
  std::vector<std::string> input = rtmp_input_args(site);
  co_await site_ingest_bridge(std::move(site), std::move(context), std::move(input));
}

asio::awaitable<void> rist_source_ingest(Source site, RelayContext context) {
  std::vector<std::string> input = rist_input_args(site);
  co_await site_ingest_bridge(std::move(site), std::move(context), std::move(input));
}

asio::awaitable<void> run_ffmpeg_output_bridge(std::string station_id, std::vector<std::string> output_args,
                                               RelayContext context) {
  const auto executor = co_await asio::this_coro::executor;
  // Captured so that, after the peek wait below (which returns its error as a tuple instead of
  // throwing), an abort can still be told apart from the ticker's wake.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::string program = resolve_transports_exe(context.data_folder);
  // Failures and sending spells are booked under the output's key; it has
  // no connection of its own to track.
  const RelayBookkeeping book = context.bookkeeping(output_key(station_id), std::nullopt, false);
  OutputActivity activity(book, context.timings.udp_silence);
  CarriedFeed carried(context.telemetry.on_air, book.key);
  // The output URL is the last output argument (as rtmp_output_args and rist_output_args build
  // them); it is used only in failure texts.
  const std::string url = output_args.empty() ? std::string() : output_args.back();

  // Where the children report how much they have written. Without it the
  // bridge still carries the feed, only unmeasured.
  std::optional<udp::socket> reports;
  if (auto opened = open_loopback_receiver(executor)) {
    reports.emplace(std::move(*opened));
  } else {
    append_log("ffmpeg output bridge for " + station_id +
               " cannot measure what it sends: " + opened.error().message());
  }
  std::array<std::byte, 4096> buffer{};
  // Bytes the running child has reported written so far.
  std::uint64_t reported = 0;
  // Reports of a child that is gone must not count for its successor.
  const auto drop_queued_reports = [&] {
    if (!reports) return;
    while (receive_datagram_now(*reports, buffer)) {
    }
  };
  WaitTicker ticker(executor, context.timings.route_check);

  std::optional<RoutedFeed> current;
  ChildProcess child;
  // What the running child says on its standard error (none when no pipe
  // could be made for it).
  std::optional<ChildErrors> errors;
  // Set to now so the first pass routes at once.
  auto next_check = OutputActivity::Clock::now();
  for (;;) {
    if (OutputActivity::Clock::now() >= next_check) {
      next_check = OutputActivity::Clock::now() + context.timings.route_check;
      std::optional<RoutedFeed> desired = station_source_feed(*context.config, station_id);

      // Drained before try_wait so the tail holds what the child wrote just before it ended.
      if (errors) errors->drain();
      if (child) {
        // A failed check leaves the child as it is.
        if (auto exited = child.try_wait(); exited && *exited) {
          // Ended by itself: said with what FFmpeg said last (logged once,
          // then at most once a minute while it keeps failing alike).
          book.report_failure(output_failure_text(url, errors ? errors->tail() : std::string(), **exited));
          child = ChildProcess();
          errors.reset();
          // With current reset, a station that is still routed differs from current in the same
          // pass, so a new child starts right away.
          current.reset();
        }
      }

      // Unrouting leaves a running child on the feed it has.
      if (!desired && child) desired = current;

      if (group_of(desired) != group_of(current)) {
        if (child) {
          // The old child is killed and reaped before the new one starts, so at most one child per
          // station runs.
          co_await kill_and_reap(child);
          child = ChildProcess();
          errors.reset();
        }
        current = desired;
        if (desired) {
          drop_queued_reports();
          reported = 0;
          // Without the report socket the child runs without the progress options.
          const std::optional<std::uint16_t> report_port =
              reports ? std::optional<std::uint16_t>(reports->local_endpoint().port()) : std::nullopt;
          errors = ChildErrors::open();
          SpawnOptions options;
          if (errors) options.stderr_fd = errors->child_end();
          auto spawned = spawn_transports(program, context.data_folder,
                                          output_bridge_args(desired->group, output_args, report_port), options);
          if (errors) errors->close_child_end();
          if (spawned) {
            child = std::move(*spawned);
          } else {
            // Not retried while the source stays the same: current already
            // equals desired. Logged each time: it comes once per change.
            std::string message = "ffmpeg output bridge failed to spawn (" + program + "): ";
            message += spawned.error().message();
            append_log(message);
            book.record_error(std::move(message));
            errors.reset();
          }
        }
      }
      // The on-air table shows a feed only while a child runs on it; otherwise it shows none.
      carried.set(child && current ? current->feed : FeedSource::none());
      activity.check(OutputActivity::Clock::now());
    }

    if (!reports) {
      co_await pause(context.timings.route_check);
      continue;
    }
    auto received = receive_datagram_now(*reports, buffer);
    if (!received) {
      if (received.error() == asio::error::would_block) {
        // Ended by the ticker within one route check when no report comes.
        const auto waiting = ticker.waiting_on(*reports);
        // A zero-length peek waits for a datagram without taking it, so the next non-blocking
        // receive reads it. The ticker's waiting object ends this wait within one route check, so
        // route checks go on even when no report comes; the peek's own result is ignored.
        auto [ready_ec, ready_n] = co_await reports->async_receive(asio::mutable_buffer(), udp::socket::message_peek,
                                                                   asio::as_tuple(asio::use_awaitable));
        (void)ready_ec;
        (void)ready_n;
        throw_if_aborted(cancel);
      } else {
        // Any other receive error waits one route check instead of spinning.
        co_await pause(context.timings.route_check);
      }
      continue;
    }
    // Reports that arrive while no child runs are read and discarded.
    if (!child) continue;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *received);
    // Totals are cumulative, so only growth is counted: with reported at 1000, a report of 1500
    // books 500 bytes and sets reported to 1500; a total that does not grow books nothing. The
    // packet count stays 0, since FFmpeg does not report one.
    if (auto total = progress_total_size(text); total && *total > reported) {
      activity.sent(*total - reported, 0, OutputActivity::Clock::now());
      reported = *total;
    }
  }
}

}  // namespace vantorelle
