// How long the state's text takes to write: the compact text every state
// broadcast and GET /api/state send, and the pretty form app_config.json is
// saved in, for configurations from a small gateway to a large one, every
// run-time member filled (traffic, times, errors, SRT statistics).
//
//   state_text_bench [--rounds R (default 5)] [--seconds S per size and form (default 1)]
//
// Prints, per size, the text's length and the best round's time per text.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_file.hpp"
#include "config/model.hpp"

namespace {

using namespace vantorelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RelayTraffic traffic(std::uint64_t n) {
  return RelayTraffic{n * 1316, n, UtcTime(1'714'564'800s + std::chrono::milliseconds(n % 1000))};
}

EndpointDiagnosticsEntry diagnostics(std::uint32_t n) {
  EndpointDiagnosticsEntry d;
  d.reconnect_count = n;
  d.last_connected = UtcTime(1'714'564'800s + std::chrono::microseconds(n));
  d.last_disconnected = UtcTime(1'714'564'700s);
  d.last_error = "connection refused by \"studio " + std::to_string(n) + "\"";
  d.last_error_at = UtcTime(1'714'564'790s + std::chrono::nanoseconds(123'456'789));
  return d;
}

// n sites and n stations, every slot routed, every table entry present.
MatrixState large_state(std::uint32_t n) {
  MatrixState s;
  for (std::uint32_t i = 1; i <= n; ++i) {
    Source site;
    site.id = "site-" + std::to_string(i);
    site.name = "Field Cam R\xC3\xA9gie " + std::to_string(i);
    site.index = i;
    site.status = LinkStatus::Live;
    site.srt_latency_ms = 200;
    site.srt_passphrase = "********";
    site.ingest_traffic = traffic(i * 1000);
    site.return_traffic = traffic(i);
    site.ingest_diagnostics = diagnostics(i);
    site.return_diagnostics = diagnostics(i + 1);
    site.ingest_srt_stats = SrtSocketStatsEntry{12, i, 2 * i};
    site.return_srt_stats = SrtSocketStatsEntry{8, 0, i};
    site.peplink_device_sn = "1111-2222-" + std::to_string(i);
    s.return_routes[site.id] = FeedSource::source("site-" + std::to_string(n + 1 - i));
    s.remote_sites[site.id] = std::move(site);

    Destination station;
    station.id = "vmix-" + std::to_string(i);
    station.name = "vMix " + std::to_string(i);
    station.index = i;
    station.host = Ipv4({10, 0, static_cast<unsigned char>(i / 256), static_cast<unsigned char>(i % 256)});
    station.slot_base_port = static_cast<std::uint16_t>(20000 + 10 * i);
    station.srt_latency_ms = 300;
    station.srt_passphrase = "********";
    station.slot_status = {LinkStatus::Live, LinkStatus::Standby, LinkStatus::Offline};
    station.program_out_connected = true;
    station.slot_traffic = {traffic(i), traffic(i + 1), traffic(i + 2)};
    station.program_out_traffic = traffic(i * 7);
    station.slot_diagnostics = {diagnostics(i), diagnostics(i + 1), diagnostics(i + 2)};
    station.program_out_diagnostics = diagnostics(i * 3);
    station.slot_srt_stats = {SrtSocketStatsEntry{1, 2, 3}, std::nullopt, SrtSocketStatsEntry{4, 5, 6}};
    station.program_out_srt_stats = SrtSocketStatsEntry{7, 8, 9};
    for (std::uint32_t slot = 1; slot <= 3; ++slot) {
      s.routes[{station.id, slot}] = FeedSource::source("site-" + std::to_string((i + slot) % n + 1));
    }
    s.stations.push_back(std::move(station));
  }
  s.gateway_addr = Ipv4({192, 168, 1, 10});
  return s;
}

// The best of `rounds` rounds of writing the text for `seconds` each, in
// microseconds per text.
template <class Write>
double best_microseconds(Write write, int rounds, double seconds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    std::size_t texts = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    do {
      auto text = write();
      if (!text) {
        std::fprintf(stderr, "the text could not be written: %s\n", text.error().display().c_str());
        std::exit(1);
      }
      ++texts;
      now = Clock::now();
    } while (now < until);
    best = std::min(best, std::chrono::duration<double, std::micro>(now - start).count() / static_cast<double>(texts));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--seconds") {
      seconds = std::max(0.01, std::atof(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: state_text_bench [--rounds R] [--seconds S]\n");
      return 2;
    }
  }
  std::printf("%-18s %12s %16s %16s\n", "sites + stations", "bytes", "compact us/text", "pretty us/text");
  for (const std::uint32_t n : {8u, 64u, 256u}) {
    const MatrixState state = large_state(n);
    const std::size_t bytes = serialize_matrix_state(state)->size();
    const double compact = best_microseconds([&] { return serialize_matrix_state(state); }, rounds, seconds);
    const double pretty = best_microseconds([&] { return pretty_matrix_state(state); }, rounds, seconds);
    std::printf("%5u + %-10u %12zu %16.1f %16.1f\n", n, n, bytes, compact, pretty);
  }
  return 0;
}
