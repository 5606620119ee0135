#include "srt_relay/ffmpeg_bridge.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task.hpp"
#include "common/log.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const Ipv4 kAnyAddress = Ipv4::any();

// Kills the child and waits for it; a failure to do either is no reason to
// keep the loop from moving on (the handle's destructor still reaps it).
asio::awaitable<void> kill_and_reap(ChildProcess& child) {
  try {
    co_await child.async_kill_and_wait();
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
}

}  // namespace

const std::vector<std::string>& relay_ffmpeg_prefix() {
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
  for (const char* a : {"-c", "copy", "-f", "mpegts"}) args.emplace_back(a);
  args.push_back(fabric_output_url(group));
  return args;
}

std::vector<std::string> output_bridge_args(const MulticastGroup& group, const std::vector<std::string>& output_args) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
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
  std::string program = resolve_transports_exe(context.data_folder);
  std::optional<MulticastGroup> current;
  ChildProcess child;
  for (;;) {
    std::optional<MulticastGroup> desired = station_source_address(*context.config, station_id);

    if (child) {
      // A failed check leaves the child as it is.
      if (auto exited = child.try_wait(); exited && *exited) {
        child = ChildProcess();
        current.reset();
      }
    }

    // Unrouting leaves a running child on the feed it has.
    if (!desired && child) desired = current;

    if (desired != current) {
      if (child) {
        co_await kill_and_reap(child);
        child = ChildProcess();
      }
      current = desired;
      if (desired) {
        auto spawned = spawn_transports(program, context.data_folder, output_bridge_args(*desired, output_args));
        if (spawned) {
          child = std::move(*spawned);
        } else {
          // Not retried while the source stays the same: current already
          // equals desired.
          std::string message = "ffmpeg output bridge failed to spawn (" + program + "): ";
          message += spawned.error().message();
          append_log(message);
        }
      }
    }

    co_await pause(context.timings.route_check);
  }
}

}  // namespace vantorelle
