// kill -9 while the configuration is being changed and saved. The real binary
// takes bursts of changes over the API (sites, stations, SRT settings with
// passphrases, routes, presets, deletions) and is killed with SIGKILL at a
// random moment of each burst. After every kill, app_config.json must still
// load, be readable by its owner only, hold every change the gateway
// acknowledged before it died, and the next gateway must start from it and
// serve it, leaving no temporary file of a cut-short save behind.
//
// The moments are drawn from a fixed seed (VANTORELLE_KILL_SEED replaces
// it to reproduce another run); the number of cycles is fixed.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_file.hpp"
#include "config/model.hpp"
#include "support/gateway_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCycles = 25;
constexpr std::uint32_t kDefaultSeed = 20240611;
const std::string kMask = "********";

std::uint32_t seed() {
  const char* text = std::getenv("VANTORELLE_KILL_SEED");
  return text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultSeed;
}

// What the gateway acknowledged (2xx) so far, as facts about the saved
// configuration. A request still in flight at the kill may or may not have
// landed; the facts it could have undone are dropped, none are added.
struct Acknowledged {
  struct Srt {
    std::uint32_t latency_ms = 0;
    std::string passphrase;
  };
  struct Site {
    std::string name;
    std::optional<Srt> srt;
  };
  struct Station {
    std::string name;
    std::optional<Srt> srt;
  };
  std::map<std::string, Site> sites;
  std::map<std::string, Station> stations;
  std::map<DestinationId, std::string> routes;  // slot -> site id
  std::map<std::string, std::string> presets;   // id -> name
  std::set<std::string> deleted_sites, deleted_stations, deleted_presets;

  void forget_site(const std::string& id) {
    sites.erase(id);
    deleted_sites.erase(id);
    std::erase_if(routes, [&](const auto& route) { return route.second == id; });
  }
  void forget_station(const std::string& id) {
    stations.erase(id);
    deleted_stations.erase(id);
    std::erase_if(routes, [&](const auto& route) { return route.first.station_id == id; });
  }
};

void expect_srt(const std::optional<std::uint32_t>& latency, const std::optional<std::string>& passphrase,
                const Acknowledged::Srt& srt, const std::string& what) {
  EXPECT_EQ(latency, std::optional(srt.latency_ms)) << what;
  EXPECT_EQ(passphrase, std::optional(srt.passphrase)) << what;
}

// The saved configuration holds every acknowledged fact.
void expect_holds(const MatrixState& saved, const Acknowledged& acked) {
  for (const auto& [id, site] : acked.sites) {
    const auto it = saved.remote_sites.find(id);
    if (it == saved.remote_sites.end()) {
      ADD_FAILURE() << "acknowledged site " << id << " is not in the file";
      continue;
    }
    EXPECT_EQ(it->second.name, site.name) << id;
    if (site.srt) expect_srt(it->second.srt_latency_ms, it->second.srt_passphrase, *site.srt, id);
  }
  for (const auto& [id, station] : acked.stations) {
    const auto it = std::find_if(saved.stations.begin(), saved.stations.end(),
                                 [&](const Destination& d) { return d.id == id; });
    if (it == saved.stations.end()) {
      ADD_FAILURE() << "acknowledged station " << id << " is not in the file";
      continue;
    }
    EXPECT_EQ(it->name, station.name) << id;
    if (station.srt) expect_srt(it->srt_latency_ms, it->srt_passphrase, *station.srt, id);
  }
  for (const auto& [slot, site] : acked.routes) {
    const auto it = saved.routes.find(slot);
    EXPECT_TRUE(it != saved.routes.end() && it->second == FeedSource::source(site))
        << "acknowledged route " << site << " -> " << destination_id_display(slot) << " is not in the file";
  }
  for (const auto& [id, name] : acked.presets) {
    const auto it = saved.presets.find(id);
    EXPECT_TRUE(it != saved.presets.end() && it->second.name == name)
        << "acknowledged preset " << id << " is not in the file";
  }
  for (const auto& id : acked.deleted_sites) EXPECT_FALSE(saved.remote_sites.contains(id)) << "deleted " << id;
  for (const auto& id : acked.deleted_stations) {
    EXPECT_TRUE(std::none_of(saved.stations.begin(), saved.stations.end(),
                             [&](const Destination& d) { return d.id == id; }))
        << "deleted " << id;
  }
  for (const auto& id : acked.deleted_presets) EXPECT_FALSE(saved.presets.contains(id)) << "deleted " << id;
}

std::vector<std::string> save_temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".app_config.json.tmp-")) found.push_back(name);
  }
  return found;
}

bool acknowledged(const std::optional<HttpReply>& reply) {
  return reply && reply->status >= 200 && reply->status < 300;
}

// SIGKILLs the gateway once `trigger` replies have been acknowledged (or the
// burst has ended), after a further random pause of up to a few milliseconds,
// so that kills land before, inside and after the saves of a request.
class Killer {
 public:
  Killer(GatewayProcess& gateway, std::size_t trigger, std::chrono::microseconds pause)
      : thread_([this, &gateway, trigger, pause] {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, 20s, [&] { return acks_ >= trigger || burst_over_; });
          lock.unlock();
          std::this_thread::sleep_for(pause);
          gateway.send_signal(SIGKILL);
        }) {}
  ~Killer() { finish_burst(); }

  void acknowledge() {
    std::lock_guard lock(mutex_);
    ++acks_;
    changed_.notify_all();
  }
  void finish_burst() {
    {
      std::lock_guard lock(mutex_);
      burst_over_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t acks_ = 0;
  bool burst_over_ = false;
  std::thread thread_;
};

class KillDuringSave : public ::testing::Test {
 protected:
  // The gateway's FFmpeg children (the slate's encoding and looper, the
  // thumbnails) have no part in what is saved: an `ffmpeg` first on the
  // gateway's PATH that only waits takes their place, and dies with the
  // gateway as they do. Encoding the slate alone would cost each of the
  // runs more CPU than the gateway's start-up.
  KillDuringSave() {
    const fs::path ffmpeg = stand_ins_.bin_dir() / "ffmpeg";
    write_file(ffmpeg, "#!/bin/sh\nexec sleep 3600\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
  }

  GatewayOptions options() const { return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}}; }
  fs::path config_path() const { return program_data_.data_folder() / "app_config.json"; }

  // One request of a burst. False once the gateway stopped answering.
  bool send(Killer& killer, std::string_view method, const std::string& target, const json& body,
            json* reply_body = nullptr) {
    const auto reply = http_request(kGatewayPort, method, target, body.is_null() ? std::string() : body.dump(),
                                    body.is_null() ? "" : "application/json", 5s);
    if (!reply) {
      ++cut_short_;
      return false;
    }
    if (!acknowledged(reply)) {
      ADD_FAILURE() << method << " " << target << " answered " << reply->status << ": " << reply->body;
      return false;
    }
    if (reply_body != nullptr) *reply_body = json::parse(reply->body, nullptr, false);
    killer.acknowledge();
    return true;
  }

  // The burst of one cycle: first every site, station and preset that the
  // running configuration holds is deleted, then a fresh set is built.
  void burst(Killer& killer, const MatrixState& current, int cycle, std::mt19937& rng) {
    const std::string tag = "c" + std::to_string(cycle);
    std::uniform_int_distribution<std::uint32_t> latency(20, 8000);
    std::uniform_int_distribution<std::uint32_t> word(0, 0xFFFFFF);
    const auto passphrase = [&](const std::string& owner) {
      return "pass-" + tag + "-" + owner + "-" + std::to_string(word(rng));
    };

    // Deletions first: an unanswered one may have landed or not.
    for (const auto& [id, preset] : current.presets) {
      acked_.deleted_presets.erase(id);
      acked_.presets.erase(id);
      if (!send(killer, "DELETE", "/api/presets/" + id, json())) return;
      acked_.deleted_presets.insert(id);
    }
    for (const auto& station : current.stations) {
      acked_.forget_station(station.id);
      if (!send(killer, "DELETE", "/api/stations/" + station.id, json())) return;
      acked_.deleted_stations.insert(station.id);
    }
    for (const auto& [id, site] : current.remote_sites) {
      acked_.forget_site(id);
      if (!send(killer, "DELETE", "/api/sites/" + id, json())) return;
      acked_.deleted_sites.insert(id);
    }

    // UDP sites: the delete of an SRT site waits for libsrt to let go of its
    // port, some 5 s, which would be most of what a cycle costs; the saves
    // are the same.
    std::vector<std::string> sites;
    for (const char* letter : {"a", "b"}) {
      const std::string name = "Field cam " + tag + letter;
      json reply;
      if (!send(killer, "POST", "/api/sites", {{"name", name}, {"protocol", "UdpMpegTs"}}, &reply)) {
        // The site may have been added under any free id, a deleted one too.
        acked_.deleted_sites.clear();
        return;
      }
      const std::string id = reply.value("id", "");
      ASSERT_FALSE(id.empty()) << reply.dump();
      acked_.forget_site(id);
      acked_.sites[id] = {name, std::nullopt};
      sites.push_back(id);
    }
    const Acknowledged::Srt site_srt{latency(rng), passphrase(sites[0])};
    if (!send(killer, "POST", "/api/sites/" + sites[0] + "/srt-config",
              {{"latency_ms", site_srt.latency_ms}, {"passphrase", site_srt.passphrase}}))
      return;
    acked_.sites[sites[0]].srt = site_srt;

    const std::string station_name = "Studio " + tag;
    json reply;
    if (!send(killer, "POST", "/api/stations", {{"name", station_name}, {"host", "127.0.0.1"}}, &reply)) {
      acked_.deleted_stations.clear();
      return;
    }
    const std::string station = reply.value("id", "");
    ASSERT_FALSE(station.empty()) << reply.dump();
    acked_.forget_station(station);
    acked_.stations[station] = {station_name, std::nullopt};
    const Acknowledged::Srt station_srt{latency(rng), passphrase(station)};
    if (!send(killer, "POST", "/api/stations/" + station + "/srt-config",
              {{"latency_ms", station_srt.latency_ms}, {"passphrase", station_srt.passphrase}}))
      return;
    acked_.stations[station].srt = station_srt;

    json actions = json::array();
    for (std::uint32_t slot = 1; slot <= sites.size(); ++slot) {
      const std::string& site = sites[slot - 1];
      const json source = {{"RemoteSite", {{"site_id", site}}}};
      if (!send(killer, "POST", "/api/route", {{"station_id", station}, {"slot", slot}, {"source", source}})) return;
      acked_.routes[DestinationId{station, slot}] = site;
      actions.push_back({site, {{"station_id", station}, {"slot", slot}}});
    }
    const std::string preset = "preset-" + tag;
    if (!send(killer, "POST", "/api/presets", {{"id", preset}, {"name", "Morning " + tag}, {"actions", actions}}))
      return;
    acked_.presets[preset] = "Morning " + tag;
    acked_.deleted_presets.erase(preset);
  }

  // What a gateway started on the saved file serves: the same sites,
  // stations and presets, with set passphrases masked.
  void expect_serves(const MatrixState& saved) {
    const auto reply = http_get(kGatewayPort, "/api/state", 10s);
    ASSERT_TRUE(reply && reply->status == 200) << "no state from the restarted gateway";
    const json state = json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(state.is_object()) << reply->body;
    std::set<std::string> served_sites, saved_sites;
    for (const auto& [id, site] : state.at("remote_sites").items()) {
      served_sites.insert(id);
      EXPECT_TRUE(site.at("srt_passphrase").is_null() || site.at("srt_passphrase") == kMask) << id;
    }
    for (const auto& [id, site] : saved.remote_sites) saved_sites.insert(id);
    EXPECT_EQ(served_sites, saved_sites);
    std::vector<std::string> served_stations, saved_stations;
    for (const auto& station : state.at("stations")) {
      served_stations.push_back(station.at("id").get<std::string>());
      EXPECT_TRUE(station.at("srt_passphrase").is_null() || station.at("srt_passphrase") == kMask);
    }
    for (const auto& station : saved.stations) saved_stations.push_back(station.id);
    EXPECT_EQ(served_stations, saved_stations);
    EXPECT_EQ(state.at("presets").size(), saved.presets.size());
    EXPECT_EQ(reply->body.find("pass-"), std::string::npos) << "a passphrase left the gateway";
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  Acknowledged acked_;
  // For the summary: requests cut short by the kill, temporaries it left.
  int cut_short_ = 0;
  std::size_t temporaries_left_ = 0;
};

TEST_F(KillDuringSave, EveryAcknowledgedChangeSurvivesSigkill) {
  const std::uint32_t run_seed = seed();
  std::mt19937 rng(run_seed);
  SCOPED_TRACE("seed " + std::to_string(run_seed) + " (set VANTORELLE_KILL_SEED to repeat another)");
  // Changes per burst besides the deletions: 2 sites, an SRT setting, a
  // station, its SRT setting, 2 routes, a preset.
  constexpr std::size_t kAdditions = 8;
  std::uniform_int_distribution<int> pause_us(0, 25000);

  MatrixState saved = default_state();
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Orphans of the killed gateway (its FFmpeg children) end with the cycle.
    OrphanCatcher orphans;
    // The log is shared by every gateway of the folder: a fresh one shows
    // when this gateway listens.
    fs::remove(program_data_.data_folder() / "vantorelle.log");
    GatewayProcess gateway(options());
    ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
    // A kill inside a save leaves its temporary file (a whole configuration,
    // passphrases included); start-up removes such leftovers before the
    // gateway listens. This needs that start-up clean-up in the gateway.
    EXPECT_EQ(save_temporaries(program_data_.data_folder()), std::vector<std::string>{});
    expect_serves(saved);
    if (cycle == kCycles || HasFatalFailure()) break;

    {
      // The kill comes after 0 to all of the burst's replies: with all, it
      // hits a gateway at rest.
      const std::size_t changes =
          saved.presets.size() + saved.stations.size() + saved.remote_sites.size() + kAdditions;
      const std::size_t trigger = std::uniform_int_distribution<std::size_t>(0, changes)(rng);
      Killer killer(gateway, trigger, std::chrono::microseconds(pause_us(rng)));
      burst(killer, saved, cycle, rng);
      killer.finish_burst();
    }
    const auto status = gateway.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value()) << "the gateway outlived SIGKILL";
    ASSERT_EQ(gateway.sanitizer_report(), "");

    temporaries_left_ += save_temporaries(program_data_.data_folder()).size();
    if (!fs::exists(config_path())) {
      // Nothing acknowledged yet, so nothing had to be saved.
      ASSERT_TRUE(acked_.sites.empty() && acked_.stations.empty()) << "acknowledged changes but no file";
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "app_config.json holds passphrases";
    auto loaded = load_config(config_path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug() << "\n" << read_file(config_path());
    expect_holds(*loaded, acked_);
    saved = std::move(*loaded);
    if (HasFailure()) break;
  }
  std::cout << "kill -9: " << kCycles << " kills, " << cut_short_ << " of them during a request, "
            << temporaries_left_ << " temporary files of cut-short saves found after them\n";
}

}  // namespace
}  // namespace vantorelle::test
