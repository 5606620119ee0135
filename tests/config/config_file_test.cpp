/*
 * Checks load_config, save_config and serialize_matrix_state. save_config writes indented JSON
 * that must match a reference file byte for byte. load_config reads that file back into an equal
 * MatrixState, and serialize_matrix_state gives the same tokens without white space. Each test
 * works in a fresh mkdtemp folder whose configuration is path_. TearDown gives the owner full
 * permissions again before removing the folder, so tests that lock it still clean up. Other tests
 * pin lenient readings, exact error messages with line and column, I/O failures, and saves that
 * replace the file whole with mode 0600. stray_files checks that a save leaves nothing else
 * behind.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/json_forms.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission and setuid, setgid and sticky bits and drops the file type. If stat
  // fails, st stays zeroed and 0 is returned.
  return st.st_mode & 07777;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-file-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the created folder.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "app_config.json";
  }
  void TearDown() override {
    std::error_code ec;
    // Restored first because one test leaves the folder at 0500. The error_code overloads keep
    // teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Every entry of the folder but the configuration itself.
  std::vector<std::string> stray_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Any name collected here after a save is a leftover, such as a temporary file.
      if (e.path() != path_) names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string load_error(std::string_view text) {
    write_file(path_, std::string(text));
    auto r = load_config(path_);
    // A case that loads by mistake fails with a clear "(loaded)" mismatch instead of an error
    // message.
    if (r) return "(loaded)";
    return r.error().display();
  }

  fs::path dir_;
  fs::path path_;
};

// A configuration as an operator would leave it: SRT and non-SRT sites and
// stations, routes, return routes, a preset and a gateway.
MatrixState golden_state() {
  MatrixState s;

  Source north;
  north.id = "site-1";
  north.name = "Field Cam North";
  north.index = 1;
  north.srt_latency_ms = 200;
  north.srt_passphrase = "correct-horse-1";
  s.remote_sites[north.id] = north;

  Source studio;
  studio.id = "site-2";
  // Holds quotes, which must be escaped, and non-ASCII bytes, which must be written as they are.
  studio.name = "Studio R\xC3\xA9gie \"B\"";
  studio.index = 2;
  studio.protocol = Protocol::Ndi;
  studio.ndi_source_name = "CAM-PC (Camera 1)";
  s.remote_sites[studio.id] = studio;

  Source van;
  van.id = "site-3";
  van.name = "OB Van";
  van.index = 3;
  van.protocol = Protocol::Rtmp;
  van.peplink_device_sn = "1111-2222-3333";
  van.ingest_traffic.bytes_total = 1316;
  van.ingest_traffic.packets_total = 1;
  // A time with a 250 ms fraction, so the file carries a fractional timestamp.
  van.ingest_traffic.connected_since = UtcTime(1'714'564'800s + 250ms);
  van.ingest_diagnostics.reconnect_count = 2;
  van.ingest_diagnostics.last_connected = UtcTime(1'714'564'800s);
  van.ingest_diagnostics.last_error = "connection refused";
  van.ingest_diagnostics.last_error_at = UtcTime(1'714'564'790s + 123456us);
  van.ingest_srt_stats = SrtSocketStatsEntry{12, 3, 5};
  s.remote_sites[van.id] = van;

  Destination main;
  main.id = "vmix-1";
  main.name = "vMix Main";
  main.index = 1;
  main.host = Ipv4({10, 0, 0, 20});
  main.slot_base_port = 9000;
  main.srt_latency_ms = 300;
  main.srt_passphrase = "station-secret";
  s.stations.push_back(main);

  Destination stream;
  stream.id = "vmix-2";
  stream.name = "Stream Out";
  stream.index = 2;
  stream.host = Ipv4({192, 168, 1, 50});
  stream.protocol = Protocol::Rtmp;
  stream.dest_port = 1935;
  stream.dest_path = "live/show";
  stream.source = FeedSource::source("site-1");
  s.stations.push_back(stream);

  Destination decoder;
  decoder.id = "vmix-3";
  decoder.name = "Decoder";
  decoder.index = 3;
  decoder.host = Ipv4({10, 0, 0, 30});
  decoder.protocol = Protocol::UdpMpegTs;
  decoder.dest_port = 5004;
  decoder.source = FeedSource::program_out("vmix-1");
  s.stations.push_back(decoder);

  // Routes are keyed by station id and slot, written as "vmix-1:1" in the file.
  s.routes[{"vmix-1", 1}] = FeedSource::source("site-1");
  s.routes[{"vmix-1", 2}] = FeedSource::source("site-2");
  // An explicit none is still stored and saved as a route.
  s.routes[{"vmix-1", 3}] = FeedSource::none();

  s.return_routes["site-1"] = FeedSource::program_out("vmix-1");
  s.return_routes["site-2"] = FeedSource::none();
  s.return_routes["site-3"] = FeedSource::none();

  Preset morning;
  morning.id = "preset-1";
  morning.name = "Morning show";
  // Each action pairs a site id with a station and slot.
  morning.actions = {{"site-1", {"vmix-1", 1}}, {"site-2", {"vmix-1", 2}}};
  morning.return_actions = {{"site-1", FeedSource::program_out("vmix-1")}};
  s.presets[morning.id] = morning;

  s.gateway_addr = Ipv4({192, 168, 1, 10});
  return s;
}

// Resolved from the source folder, so the test does not depend on the working directory.
fs::path golden_path() { return fs::path(VANTORELLE_SOURCE_DIR) / "tests/config/data/app_config.json"; }

TEST_F(ConfigFileTest, GoldenFileIsWrittenByteForByteAndReadsBackEqual) {
  const std::string golden = read_file(golden_path());
  ASSERT_FALSE(golden.empty());

  // Covers both directions: golden_state saves to the reference bytes, and the reference bytes
  // load back to golden_state.
  ASSERT_TRUE(save_config(golden_state(), path_));
  EXPECT_EQ(read_file(path_), golden);

  write_file(path_, golden);
  auto loaded = load_config(path_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, golden_state());
}

TEST_F(ConfigFileTest, CompactTextHasTheSameTokensWithoutWhiteSpace) {
  auto compact = serialize_matrix_state(golden_state());
  ASSERT_TRUE(compact);
  // ordered_json keeps member order when it re-dumps the reference, so the compact text must match
  // in order as well as in values.
  EXPECT_EQ(*compact, nlohmann::ordered_json::parse(read_file(golden_path())).dump());
  EXPECT_EQ(compact->find('\n'), std::string::npos);
  EXPECT_NE(compact->find("R\xC3\xA9gie"), std::string::npos);  // non-ASCII stays as it is

  auto empty = serialize_matrix_state(default_state());
  ASSERT_TRUE(empty);
  // Even an empty state writes all six members, with gateway_addr as null.
  EXPECT_EQ(*empty, R"({"remote_sites":{},"stations":[],"routes":{},"return_routes":{},"presets":{},"gateway_addr":null})");
}

TEST_F(ConfigFileTest, NoFileGivesTheEmptyConfigurationAndCreatesNothing) {
  auto loaded = load_config(path_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, default_state());
  // Loading an absent file must not create it.
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(save_config(*loaded, path_));
  // Indented by two spaces, with no newline after the closing brace.
  EXPECT_EQ(read_file(path_),
            "{\n"
            "  \"remote_sites\": {},\n"
            "  \"stations\": [],\n"
            "  \"routes\": {},\n"
            "  \"return_routes\": {},\n"
            "  \"presets\": {},\n"
            "  \"gateway_addr\": null\n"
            "}");
}

TEST_F(ConfigFileTest, LenientReadingsAreNormalisedOnTheNextSave) {
  // An old "salvos" member, route keys with a sign, leading zeros or an empty station, a repeated
  // return_routes key and an unknown member all load.
  write_file(path_, R"({
    "salvos": {"p": {"id": "p", "name": "Old name", "actions": []}},
    "routes": {"vmix-1:+1": "None", "vmix-1:002": {"None": null}, ":7": "None", "vmix-1:0": "None"},
    "return_routes": {"site-1": "None", "site-1": {"RemoteSite": {"site_id": "site-2"}}},
    "future_member": {"nested": [1, 2, {"x": null}]},
    "gateway_addr": null
  })");
  auto loaded = load_config(path_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->presets.at("p").name, "Old name");
  EXPECT_TRUE(loaded->presets.at("p").return_actions.empty());
  // "+1" becomes slot 1 and "002" becomes slot 2, and ":7" and "vmix-1:0" stay distinct, so there
  // are four routes.
  EXPECT_EQ(loaded->routes.size(), 4u);
  EXPECT_TRUE(loaded->routes.contains(DestinationId{"", 7}));
  EXPECT_TRUE(loaded->routes.contains(DestinationId{"vmix-1", 0}));
  // The later of the two repeated keys wins.
  EXPECT_EQ(loaded->return_routes.at("site-1"), FeedSource::source("site-2"));
  EXPECT_FALSE(loaded->gateway_addr.has_value());

  ASSERT_TRUE(save_config(*loaded, path_));
  const std::string saved = read_file(path_);
  EXPECT_EQ(saved.find("salvos"), std::string::npos);
  EXPECT_EQ(saved.find("future_member"), std::string::npos);
  // The old salvo is saved as a preset, and its missing return_actions is written as an empty
  // list.
  EXPECT_NE(saved.find("\"presets\": {\n    \"p\": {"), std::string::npos);
  EXPECT_NE(saved.find("\"return_actions\": []"), std::string::npos);
  EXPECT_NE(saved.find("\"vmix-1:1\": \"None\""), std::string::npos);
  EXPECT_NE(saved.find("\"vmix-1:2\": \"None\""), std::string::npos);
  EXPECT_NE(saved.find("\":7\": \"None\""), std::string::npos);

  write_file(path_, "{}");
  auto empty = load_config(path_);
  ASSERT_TRUE(empty);
  // Every top-level member may be absent, so an empty object is the default state.
  EXPECT_EQ(*empty, default_state());
}

// One table of files that must not load, with the text users see.
TEST_F(ConfigFileTest, MalformedFilesFailWithTheReadersMessage) {
  // A site with every required field, so a case can add one bad member to it.
  const std::string site = R"("site-1":{"id":"site-1","name":"A","index":1,"status":"Offline")";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "json serialization error: EOF while parsing a value at line 1 column 0"},
      {" \n\t\n", "json serialization error: EOF while parsing a value at line 3 column 0"},
      {"{} x", "json serialization error: trailing characters at line 1 column 4"},
      {"{}\n{}", "json serialization error: trailing characters at line 2 column 1"},
      {"[]", "json serialization error: invalid length 0, expected struct MatrixState with 6 elements at line 1 column 2"},
      {"{\n  \"remote_sites\": {},\n  \"stations\": [\n    {\"id\": \"vmix-1\" \"name\": \"A\"}\n  ]\n}",
       "json serialization error: expected `,` or `}` at line 4 column 21"},
      {R"({"presets":{},"salvos":{}})", "json serialization error: duplicate field `presets` at line 1 column 22"},
      {R"({"remote_sites":{},"remote_sites":{}})",
       "json serialization error: duplicate field `remote_sites` at line 1 column 33"},
      {R"({"remote_sites":{"site-1":{"id":"site-1","name":"A","index":1}}})",
       "json serialization error: missing field `status` at line 1 column 62"},
      {R"({"remote_sites":{)" + site + R"(,"protocol":null}}})",
       "json serialization error: invalid type: null, expected enum Protocol at line 1 column 96"},
      {R"({"remote_sites":{)" + site + R"(,"ingest_traffic":{"bytes_total":1}}}})",
       "json serialization error: missing field `packets_total` at line 1 column 115"},
      {R"({"stations":[{"id":"vmix-1","name":"A","index":1}]})",
       "json serialization error: missing field `host` at line 1 column 49"},
      {R"({"stations":[{"id":"vmix-1","name":"A","index":1,"host":"studio.local"}]})",
       "json serialization error: invalid IPv4 address syntax at line 1 column 70"},
      {R"({"stations":[{"id":"vmix-1","name":"A","index":1,"host":"10.0.0.1","slot_base_port":65536}]})",
       "json serialization error: invalid value: integer `65536`, expected u16 at line 1 column 89"},
      {R"({"routes":{"vmix-1":"None"}})", "json serialization error: invalid destination id 'vmix-1' at line 1 column 19"},
      {R"({"routes":{"vmix-1:":"None"}})", "json serialization error: invalid destination id 'vmix-1:' at line 1 column 20"},
      {R"({"routes":{"vmix-1:-1":"None"}})",
       "json serialization error: invalid destination id 'vmix-1:-1' at line 1 column 22"},
      {R"({"routes":{"vmix-1:1:2":"None"}})",
       "json serialization error: invalid destination id 'vmix-1:1:2' at line 1 column 23"},
      {R"({"routes":{"vmix-1:4294967296":"None"}})",
       "json serialization error: invalid destination id 'vmix-1:4294967296' at line 1 column 30"},
      {R"({"routes":{"vmix-1:1":"RemoteSite"}})",
       "json serialization error: invalid type: unit variant, expected struct variant at line 1 column 34"},
      {R"({"return_routes":{"site-1":{"RemoteSite":{"site_id":"site-2"},"None":null}}})",
       "json serialization error: expected a map with a single key at line 1 column 68"},
      {R"({"return_routes":{"site-1":"Nothing"}})",
       "json serialization error: unknown variant `Nothing`, expected one of `StationProgramOut`, `RemoteSite`, "
       "`None` at line 1 column 36"},
      {R"({"presets":{"p":{"id":"p","name":"n"}}})", "json serialization error: missing field `actions` at line 1 column 37"},
      {R"({"presets":{"p":{"id":"p","name":"n","actions":[["site-1"]]}}})",
       "json serialization error: invalid length 1, expected a tuple of size 2 at line 1 column 58"},
      {R"({"presets":{"p":{"id":"p","name":"n","actions":[["s",{"station_id":"v","slot":1},"x"]]}}})",
       "json serialization error: trailing characters at line 1 column 82"},
      {R"({"gateway_addr":"gateway.local"})", "json serialization error: invalid IPv4 address syntax at line 1 column 31"},
      {R"({"gateway_addr":"192.168.1.300"})", "json serialization error: invalid IPv4 address syntax at line 1 column 31"},
      {R"({"gateway_addr":"fe80::1"})", "json serialization error: invalid IPv4 address syntax at line 1 column 25"},
      {R"({"gateway_addr":3232235786})",
       "json serialization error: invalid type: integer `3232235786`, expected IPv4 address at line 1 column 26"},
      {R"({"stations":{}})", "json serialization error: invalid type: map, expected a sequence at line 1 column 13"},
  };
  // Each case is written over the same file and loaded afresh. The input is printed when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsAnIoError) {
  // A byte that is not valid UTF-8 is reported as an io error with no position, before any JSON
  // parsing.
  EXPECT_EQ(load_error("{\"remote_sites\":{\"site-\xFF\":{}}}"), "io error: stream did not contain valid UTF-8");
  // A leading byte order mark is not skipped. It is refused as the start of a value.
  EXPECT_EQ(load_error("\xEF\xBB\xBF{}"), "json serialization error: expected value at line 1 column 1");

  fs::remove(path_);
  fs::create_directory(path_);
  // A folder in the file's place cannot be read as a file, which gives Kind::Io.
  auto dir = load_config(path_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(dir.error().display(), "io error: Is a directory");
}

TEST_F(ConfigFileTest, DeepNestingNeverCrashes) {
  const std::size_t depth = 200'000;
  // Skipped members count toward the depth too: refused, never a crash.
  EXPECT_EQ(load_error("{\"ignored\":" + std::string(depth, '[') + std::string(depth, ']') + "}"),
            "json serialization error: recursion limit exceeded at line 1 column 138");
  // 100 unclosed brackets stay under the limit: 11 plus 100 puts the end of input at column 111.
  EXPECT_EQ(load_error("{\"ignored\":" + std::string(100, '[')),
            "json serialization error: EOF while parsing a list at line 1 column 111");
  // Read: no member of the configuration nests deeper than a few levels,
  // so deep input is refused at the first value of the wrong shape.
  EXPECT_EQ(load_error("{\"presets\":{\"p\":{\"actions\":" + std::string(depth, '[')),
            "json serialization error: invalid type: sequence, expected a string at line 1 column 30");
}

TEST_F(ConfigFileTest, LoadingNeverWritesTheFile) {
  const std::string broken = R"({"remote_sites": {"site-1": {"id": "site-1"}}})";
  write_file(path_, broken);
  ::chmod(path_.c_str(), 0644);
  auto before = fs::last_write_time(path_);
  ASSERT_FALSE(load_config(path_));
  EXPECT_EQ(read_file(path_), broken);
  // Loading must not even rewrite the same content, which would change the modification time.
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(file_mode(path_), 0644u);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigFileTest, SavingReplacesTheFileAtomicallyReadableByItsOwnerOnly) {
  write_file(path_, "old content");
  ::chmod(path_.c_str(), 0644);
  // With a zero umask, a file created with default permissions would be readable by others. A mode
  // of 0600 shows save_config sets the mode itself.
  const mode_t old_mask = ::umask(0);
  auto saved = save_config(golden_state(), path_);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(file_mode(path_), 0600u);
  EXPECT_EQ(read_file(path_), read_file(golden_path()));
  // No temporary file is left beside the configuration after a save succeeds.
  EXPECT_TRUE(stray_files().empty());

  // Saving again over a configuration of its own making.
  MatrixState changed = golden_state();
  changed.gateway_addr.reset();
  // A second save must replace a file that the first save created.
  ASSERT_TRUE(save_config(changed, path_));
  auto back = load_config(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, changed);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigFileTest, AFailedSaveKeepsTheOldFileAndLeavesNothingBehind) {
  ASSERT_TRUE(save_config(default_state(), path_));
  const std::string old = read_file(path_);

  // The disk "fills up" half-way through the new content.
  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  // RLIMIT_FSIZE caps every file this process writes at 100 bytes, well below the golden content,
  // so the new file's write fails part-way.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_config(golden_state(), path_);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(failed.error().display(), "io error: File too large");
  // The old configuration is intact, and no partly written file is left in the folder.
  EXPECT_EQ(read_file(path_), old);
  EXPECT_TRUE(stray_files().empty());

  // A folder that is not there.
  auto missing = save_config(golden_state(), dir_ / "absent" / "app_config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory");
}

TEST_F(ConfigFileTest, AConfigurationThatCannotBeWrittenAsJsonLeavesTheFileAlone) {
  ASSERT_TRUE(save_config(default_state(), path_));
  const std::string old = read_file(path_);

  MatrixState bad = golden_state();
  // A byte that is not valid UTF-8 makes the state impossible to write as JSON.
  bad.remote_sites["site-1"].name = "broken \xFF text";
  auto saved = save_config(bad, path_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::Json);
  EXPECT_NE(saved.error().display().find("json serialization error: "), std::string::npos);
  EXPECT_EQ(read_file(path_), old);
  // serialize_matrix_state refuses the same state, matching the Kind::Json error from the save.
  EXPECT_FALSE(serialize_matrix_state(bad));
}

TEST_F(ConfigFileTest, AReadOnlyFileOrFolderIsNotWrittenOver) {
  // The superuser ignores permission bits, so these failures could not happen for it.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ASSERT_TRUE(save_config(default_state(), path_));
  const std::string old = read_file(path_);

  ::chmod(path_.c_str(), 0400);
  auto read_only_file = save_config(golden_state(), path_);
  ASSERT_FALSE(read_only_file);
  EXPECT_EQ(read_only_file.error().display(), "io error: Permission denied");
  EXPECT_EQ(read_file(path_), old);

  ::chmod(path_.c_str(), 0600);
  ::chmod(dir_.c_str(), 0500);
  auto read_only_folder = save_config(golden_state(), path_);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(read_only_folder);
  EXPECT_EQ(read_only_folder.error().display(), "io error: Permission denied");
  EXPECT_EQ(read_file(path_), old);
  // The refused saves left no partial files in the folder.
  EXPECT_TRUE(stray_files().empty());
}

}  // namespace
}  // namespace vantorelle
