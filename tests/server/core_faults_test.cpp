// Faults of the API met on air: answers that must hold whatever
// the file system or the request holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/destinations.hpp"
#include "config/operations.hpp"
#include "support/api_harness.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;

// Reset into both targets before each case. At 17 bytes it lies inside the accepted range, so
// refused cases can expect it unchanged.
constexpr const char* kStored = "stored-passphrase";

// a passphrase SRT can never use (outside 10 to 79 bytes) used to
// be saved with 204; it is refused with 422 and nothing changes. The mask
// keeps the stored passphrase and null clears it.
TEST(SrtConfigPassphraseTest, OnlyPassphrasesOfTenToSeventyNineBytesAreSaved) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const std::string ten(10, 'p'), seventy_nine(79, 'p');
  std::string forty_e_acute;  // 40 characters, 80 bytes
  // Each appended pair is two bytes, so 40 rounds make 80 bytes. That is one over the limit though
  // only 40 characters, showing the limit counts bytes.
  for (int i = 0; i < 40; ++i) forty_e_acute += "\xC3\xA9";
  struct Case {
    const char* name;
    // A json value, so one case can send a string and another a JSON null in the same body.
    json passphrase;
    const char* status;
    std::optional<std::string> stored;  // what is kept after the request
  } cases[] = {
      {"0 bytes", "", "HTTP/1.1 422 Unprocessable Entity", kStored},
      {"9 bytes", std::string(9, 'p'), "HTTP/1.1 422 Unprocessable Entity", kStored},
      {"10 bytes", ten, "HTTP/1.1 204 No Content", ten},
      {"79 bytes", seventy_nine, "HTTP/1.1 204 No Content", seventy_nine},
      {"80 bytes", std::string(80, 'p'), "HTTP/1.1 422 Unprocessable Entity", kStored},
      {"40 characters, 80 bytes", forty_e_acute, "HTTP/1.1 422 Unprocessable Entity", kStored},
      {"the mask", "********", "HTTP/1.1 204 No Content", kStored},
      {"null", nullptr, "HTTP/1.1 204 No Content", std::nullopt},
  };
  // The same cases run against the site and the station endpoint. Each target reads its own
  // passphrase and latency back from a state copy, and at() throws if the id is missing.
  struct Target {
    const char* path;
    std::function<std::optional<std::string>(const MatrixState&)> passphrase;
    std::function<std::optional<std::uint32_t>(const MatrixState&)> latency;
  } targets[] = {
      {"/api/sites/site-1/srt-config",
       [](const MatrixState& s) { return s.remote_sites.at("site-1").srt_passphrase; },
       [](const MatrixState& s) { return s.remote_sites.at("site-1").srt_latency_ms; }},
      {"/api/stations/vmix-1/srt-config", [](const MatrixState& s) { return s.stations.at(0).srt_passphrase; },
       [](const MatrixState& s) { return s.stations.at(0).srt_latency_ms; }},
  };
  // Created once, as site-1 and vmix-1, the ids the targets address.
  api.edit([](MatrixState& s) {
    ASSERT_TRUE(add_site(s, "Field", Protocol::Srt, std::nullopt));
    // An RTMP station without a destination port runs no relay to restart.
    ASSERT_TRUE(add_station(s, "Desk", boost::asio::ip::make_address_v4("127.0.0.1"), Protocol::Rtmp, {}, {}, {}, {},
                            {}));
  });
  for (const Target& t : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.path) + ", " + c.name);
      // Every case starts from latency 120 and kStored, so what a case leaves can be told apart
      // from what the case before it left.
      api.edit([](MatrixState& s) {
        ASSERT_TRUE(set_site_srt_config(s, "site-1", 120, std::string(kStored)));
        ASSERT_TRUE(set_station_srt_config(s, "vmix-1", 120, std::string(kStored)));
      });
      ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":null})")), "HTTP/1.1 204 No Content");
      const std::string file_before = test::read_file(api.config_file());
      // Subscribed before the request, so any state broadcast the request causes would be waiting
      // for try_next.
      BroadcastSubscription watch = api.state().state_tx.subscribe();

      // Latency 250 differs from the reset 120. In a refused case it shows nothing was partly
      // applied, and in an accepted one it shows the change took effect.
      const json body = {{"latency_ms", 250}, {"passphrase", c.passphrase}};
      const HttpResponse res = api.post_json(t.path, body.dump());
      EXPECT_EQ(status_line(res), c.status);
      const MatrixState now = api.state().config->copy();
      EXPECT_EQ(t.passphrase(now), c.stored);
      if (std::string(c.status).find("422") != std::string::npos) {
        EXPECT_EQ(res.body(), R"({"error":"passphrase must be 10 to 79 bytes"})");
        EXPECT_EQ(res[http::field::content_type], "application/json");
        EXPECT_EQ(t.latency(now), std::optional<std::uint32_t>(120)) << "nothing changes";
        EXPECT_EQ(test::read_file(api.config_file()), file_before);
        EXPECT_FALSE(watch.try_next()) << "a refused request broadcast a state";
      } else {
        EXPECT_EQ(res.body(), "");
        EXPECT_EQ(t.latency(now), std::optional<std::uint32_t>(250));
        // The file must change even in the mask case, where the passphrase is kept, because the
        // latency still moves to 250.
        EXPECT_NE(test::read_file(api.config_file()), file_before);
      }
    }
  }
}

// an unreadable slate picture or thumbnail used to answer 500 and
// log "panic": the answer is 404 with an empty body, whatever the cause.
TEST(UnreadablePictureTest, IsAnsweredNotFoundWithAnEmptyBodyAndNoPanic) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const fs::path thumbnails = api.state().thumbnails.dir;
  const fs::path slate = api.state().data_folder / "slate-image.png";

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string target;
  } cases[] = {
      {"a folder named thumbnails/x.jpg", [&] { fs::create_directories(thumbnails / "x.jpg"); },
       "/api/thumbnails/x"},
      {"a folder named slate-image.png",
       [&] {
         // remove clears the file first so a folder can be made at the same path.
         fs::remove(slate);
         fs::create_directories(slate);
       },
       "/api/slate-image"},
      {"a missing thumbnail", [] {}, "/api/thumbnails/site-9"},
      {"a missing slate picture", [&] { fs::remove_all(slate); }, "/api/slate-image"},
  };
  // Cases run in order on one harness, and each make changes what the case before left on disk.
  // The last one uses remove_all because the second left a folder at the slate path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const HttpResponse res = api.get(c.target);
    EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(res.body(), "");
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    test::write_file(slate, "picture");
    // With no permissions a non-root process cannot open the file, so the read fails even though
    // the file exists.
    fs::permissions(slate, fs::perms::none);
    const HttpResponse res = api.get("/api/slate-image");
    EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(res.body(), "");
  }
  // Checked once, over the log of all the requests above.
  EXPECT_EQ(test::log_text().find("panic"), std::string::npos) << test::log_text();
}

}  // namespace
}  // namespace vantorelle
