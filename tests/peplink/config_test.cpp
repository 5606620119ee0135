/*
 * Checks how the Peplink configuration file is read, written and changed, and how its subnets map
 * an address to a device. PeplinkConfig::load writes a default 0600 file when none exists, reads
 * any file that parses without rewriting it, and falls back to the default on parse failures; only
 * I/O and UTF-8 errors come back as errors, and load_or_default hides those too. save and
 * set_device_subnet write the exact pretty form with mode 0600, but a change refuses a bad CIDR or
 * an unreadable file unless update is told to keep that file aside. parse_cidr accepts only a
 * strict network text, and device_for_ip names a device only when exactly one valid entry holds
 * the address.
 */
#include "peplink/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The exact text load and save write for a default config: null credentials, an empty subnet map,
// two-space indent and no trailing newline.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"client_id\": null,\n"
    "  \"client_secret\": null,\n"
    "  \"device_subnets\": {}\n"
    "}";

// Permission bits, including setuid, setgid and sticky; a failed stat gives 0, so a missing file
// never passes a 0600 check.
unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// make_address throws on bad text; the tests pass only literal addresses.
boost::asio::ip::address ip_address(const char* text) { return boost::asio::ip::make_address(text); }

class PeplinkConfigTest : public ::testing::Test {
 protected:
  test::ScopedProgramData program_data;
  // Declared after program_data, so data_dir() is evaluated once ScopedProgramData exists; members
  // initialise in declaration order.
  fs::path path = data_dir() / "peplink_config.json";
};

TEST_F(PeplinkConfigTest, MissingFileWritesTheDefaultFileAtOnce) {
  auto loaded = PeplinkConfig::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // The default has no credentials, and the file is written at once with kDefaultFile and mode
  // 0600.
  EXPECT_EQ(*loaded, PeplinkConfig{});
  EXPECT_FALSE(loaded->credentials_configured());
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(file_mode(path), 0600u);
}

TEST_F(PeplinkConfigTest, MissingFileInAMissingFolderFailsWithTheWriteError) {
  const fs::path nowhere = program_data.base() / "absent" / "peplink_config.json";
  auto loaded = PeplinkConfig::load(nowhere);
  ASSERT_FALSE(loaded);
  // The error is the bare OS text, while load_or_default still gives the default.
  EXPECT_EQ(loaded.error(), "No such file or directory");
  EXPECT_EQ(PeplinkConfig::load_or_default(nowhere), PeplinkConfig{});
  // Neither load nor load_or_default creates the missing folder.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

// Whatever the file holds, reading never rewrites it.
TEST_F(PeplinkConfigTest, ReadingFollowsTheFileRulesAndLeavesTheFileAlone) {
  PeplinkConfig full;
  full.client_id = "id-1";
  full.client_secret = " secret ";
  // An empty serial and a non-CIDR value are kept, since reading does not validate subnet entries.
  full.device_subnets = {{"1111-2222-3333", "10.0.1.7/24"}, {"", "not a cidr"}};
  PeplinkConfig id_only;
  id_only.client_id = "id-1";
  PeplinkConfig empty_texts;
  empty_texts.client_id = "";
  empty_texts.client_secret = "";

  struct Case {
    const char* text;
    PeplinkConfig expected;
  };
  // Surrounding whitespace, key order and unknown keys don't matter. Wrong types, a null subnet
  // map, duplicate keys (even after a null), trailing text, a non-object top level and leading
  // bytes before the brace all count as parse failures, which load still reports as success with
  // the default.
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n\t{}\r\n ", {}},
      {R"({"client_id":"id-1"})", id_only},
      {R"({"client_id":"id-1","client_secret":null,"device_subnets":{}})", id_only},
      {R"({"client_id":"","client_secret":""})", empty_texts},
      {R"({"device_subnets":{"1111-2222-3333":"10.0.1.7/24","":"not a cidr"},)"
       R"("client_secret":" secret ","other":[1,{"x":null}],"client_id":"id-1"})",
       full},
      // Parse failures: the default for this read.
      {"", {}},
      {"not json", {}},
      {R"({"client_id":"id-1","client_secret":"s","device_subnets":null})", {}},
      {R"({"client_id":"id-1","device_subnets":[]})", {}},
      {R"({"client_id":"id-1","device_subnets":{"A":5}})", {}},
      {R"({"client_id":"id-1","device_subnets":{"A":null}})", {}},
      {R"({"client_id":5})", {}},
      {R"({"client_id":"a","client_id":"b"})", {}},
      {R"({"client_id":null,"client_id":"b"})", {}},
      {R"({"client_id":"id-1"} x)", {}},
      {R"({"client_id":"id-1"}{})", {}},
      {R"(["id-1","s",{}])", {}},
      {"null", {}},
      {"\xEF\xBB\xBF{}", {}},
  };
  // For each text, load and load_or_default agree, and the file's bytes stay exactly as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    auto loaded = PeplinkConfig::load(path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_EQ(PeplinkConfig::load_or_default(path), c.expected);
    EXPECT_EQ(read_file(path), c.text);
  }
  write_file(path, R"({"client_id":"id-1"})");
  // An id alone is not configured: both values must be present.
  EXPECT_FALSE(PeplinkConfig::load(path)->credentials_configured());
  write_file(path, R"({"client_id":"","client_secret":""})");
  // Empty strings still count as configured; only absent or null values do not.
  EXPECT_TRUE(PeplinkConfig::load(path)->credentials_configured());
}

TEST_F(PeplinkConfigTest, UnreadableFileIsAnErrorForLoadAndTheDefaultForEveryReader) {
  // Invalid UTF-8 inside the id is an error for load, not a parse failure that becomes the
  // default.
  write_file(path, "{\"client_id\":\"\xC3\x28\"}");
  auto not_utf8 = PeplinkConfig::load(path);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});

  fs::remove(path);
  // A directory where the file should be; load fails with the OS text and leaves the directory in
  // place.
  fs::create_directory(path);
  auto folder = PeplinkConfig::load(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
  EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PeplinkConfigTest, FileWithoutReadAccessIsAnErrorForLoadAndTheDefaultForEveryReader) {
  // Root ignores the mode, so the denial could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_file(path, R"({"client_id":"id-1","client_secret":"s"})");
  fs::permissions(path, fs::perms::none);
  auto denied = PeplinkConfig::load(path);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
  EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});
  // Read access is given back only so read_file can show the content was left untouched.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), R"({"client_id":"id-1","client_secret":"s"})");
}

TEST_F(PeplinkConfigTest, SaveWritesTheExactFileFormPrivatelyAndReadsBack) {
  PeplinkConfig config;
  // Quotes, a backslash and non-ASCII UTF-8 test the escaping: quotes and the backslash are
  // escaped, and the multibyte characters are written as raw bytes.
  config.client_id = "id \"1\"";
  config.client_secret = "s\xC3\xA9\\cr\xE2\x82\xAC t";
  config.device_subnets = {{"1111-2222-3333", "10.0.1.7/24"}, {"AAAA-BBBB", "fd00::/8"}};
  // An existing world-readable file shows that save tightens the mode of a file it replaces.
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(config.save(path));
  // Subnets come out sorted by key, one per line, nested with four-space indent.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"client_id\": \"id \\\"1\\\"\",\n"
            "  \"client_secret\": \"s\xC3\xA9\\\\cr\xE2\x82\xAC t\",\n"
            "  \"device_subnets\": {\n"
            "    \"1111-2222-3333\": \"10.0.1.7/24\",\n"
            "    \"AAAA-BBBB\": \"fd00::/8\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(file_mode(path), 0600u);
  // What save writes, load reads back as an equal config.
  EXPECT_EQ(PeplinkConfig::load(path).value(), config);

  // Saving the default gives exactly kDefaultFile again, with null credentials.
  ASSERT_TRUE(PeplinkConfig{}.save(path));
  EXPECT_EQ(read_file(path), kDefaultFile);
}

TEST_F(PeplinkConfigTest, SaveIntoAMissingFolderFailsWithTheIoText) {
  auto saved = PeplinkConfig{}.save(program_data.base() / "absent" / "peplink_config.json");
  ASSERT_FALSE(saved);
  // The error is the bare I/O text, with no file name added.
  EXPECT_EQ(saved.error(), "No such file or directory");
}

TEST(PeplinkCidrTest, OnlyAStrictNetworkTextIsACidr) {
  const std::vector<const char*> accepted = {
      "10.0.1.0/24",     "10.0.1.7/24", "0.0.0.0/0",     "255.255.255.255/32", "192.168.1.1/32",
      "fd00::/8",    "::/0",          "::1/128",            "2001:DB8::1/64",
      "::ffff:10.0.0.0/104",
  };
  // Whitespace anywhere, missing parts, a prefix over 32 or 128, signs, overflow, extra slashes,
  // leading-zero or short dotted forms, a zone id and host names are all refused.
  const std::vector<const char*> refused = {
      "",
      "10.0.1.0",
      "10.0.1.0/",
      "/24",
      " 10.0.1.0/24",
      "10.0.1.0/24 ",
      "10.0.1.0 /24",
      "10.0.1.0/ 24",
      "10.0.1.0/24\n",
      "10.0.1.0/33",
      "10.0.1.0/99999999999999999999",
      "10.0.1.0/-1",
      "10.0.1.0/+24",
      "10.0.1.0/24/8",
      "300.1.1.0/24",
      "10.0.1/24",
      "010.0.1.0/24",
      "10.0.1.0.0/24",
      "fd00::/129",
      "fd00::/8 ",
      "fe80::1%eth0/64",
      "fd00:::1/64",
      "fd00::g/64",
      "example.com/24",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_cidr(text).has_value());
  }
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_cidr(text).has_value());
  }
  const auto kept = parse_cidr("10.0.1.7/24");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->address, ip_address("10.0.1.7"));
  EXPECT_EQ(kept->prefix_length, 24u);
}

TEST_F(PeplinkConfigTest, SetDeviceSubnetKeepsTheTextAndTheRestOfTheFile) {
  write_file(path, R"({"client_id":"id-1","client_secret":"s","device_subnets":{"B":"192.168.0.0/16"}})");
  // A new entry is added and the existing B entry is replaced, while the credentials stay as they
  // were.
  ASSERT_TRUE(set_device_subnet(path, "A", "10.0.1.7/24"));
  ASSERT_TRUE(set_device_subnet(path, "B", "fd00::/8"));
  const PeplinkConfig config = PeplinkConfig::load(path).value();
  EXPECT_EQ(config.client_id, "id-1");
  EXPECT_EQ(config.client_secret, "s");
  const std::map<std::string, std::string> expected = {{"A", "10.0.1.7/24"}, {"B", "fd00::/8"}};
  EXPECT_EQ(config.device_subnets, expected);
  EXPECT_EQ(device_for_ip(ip_address("10.0.1.200"), config), "A");
  EXPECT_EQ(file_mode(path), 0600u);

  // An empty serial is accepted as a key, as reading accepts it.
  ASSERT_TRUE(set_device_subnet(path, "", "10.9.0.0/16"));
  EXPECT_EQ(PeplinkConfig::load(path)->device_subnets.at(""), "10.9.0.0/16");
}

TEST_F(PeplinkConfigTest, SetDeviceSubnetRefusesABadCidrAndTouchesNothing) {
  struct Case {
    const char* cidr;
    const char* error;
  };
  // The error quotes the refused text exactly, spaces included, inside single quotes.
  const std::vector<Case> cases = {
      {"", "'' is not a valid CIDR"},
      {"10.0.1.0", "'10.0.1.0' is not a valid CIDR"},
      {" 10.0.1.0/24", "' 10.0.1.0/24' is not a valid CIDR"},
      {"10.0.1.0/33", "'10.0.1.0/33' is not a valid CIDR"},
      {"300.1.1.0/24", "'300.1.1.0/24' is not a valid CIDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto result = set_device_subnet(path, "A", c.cidr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    // Validation happens before any load or write, so no file is created.
    EXPECT_FALSE(fs::exists(path)) << "a refused CIDR must not even create the file";
  }
  write_file(path, R"({"client_id":"id-1"})");
  ASSERT_FALSE(set_device_subnet(path, "A", "10.0.1.0/33"));
  // An existing file is left byte for byte as it was.
  EXPECT_EQ(read_file(path), R"({"client_id":"id-1"})");
}

// A file that cannot be read reads as the default, but a change never
// writes over it: what it holds (the credentials) would be lost.
TEST_F(PeplinkConfigTest, AChangeNeverWritesOverAFileThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string content;
    const char* why;
  };
  // A wrong type, truncated JSON and invalid UTF-8; the reason in the message carries the parser's
  // own text with line and column.
  const Case cases[] = {
      {"subnets null", R"({"client_id":"id-1","client_secret":"s","device_subnets":null})",
       "device_subnets: invalid type: null, expected a map at line 1 column 61"},
      {"not JSON", "{\"client_id\":\"id-1\",", "EOF while parsing a value at line 1 column 20"},
      {"not text", "{\"client_id\":\"\xC3\x28\"}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    // Readers still see the default, yet the change below is refused.
    EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});
    auto result = set_device_subnet(path, "A", "10.0.1.0/24");
    ASSERT_FALSE(result);
    // unreadable_file lets a caller tell this case apart from a plain I/O failure.
    EXPECT_TRUE(result.error().unreadable_file);
    EXPECT_EQ(result.error().text, std::string("peplink_config.json could not be read (") + c.why +
                                       "), so nothing was saved: writing over it would lose what it holds. Mend "
                                       "the file, or enter the InControl2 credentials again");
    EXPECT_EQ(read_file(path), c.content);
  }
  // Mended, it takes changes again.
  write_file(path, R"({"client_id":"id-1","client_secret":"s"})");
  // Once the file parses, the change goes through and the existing credentials are kept.
  ASSERT_TRUE(set_device_subnet(path, "A", "10.0.1.0/24"));
  EXPECT_EQ(PeplinkConfig::load(path)->client_id, "id-1");
}

TEST_F(PeplinkConfigTest, ANewStartKeepsTheUnreadableFileBeside) {
  // The trailing comma makes this JSON invalid, so its A subnet cannot be read.
  const std::string broken = R"({"client_id":"id-1","client_secret":"s","device_subnets":{"A":"10.0.0.0/8",}})";
  write_file(path, broken);
  auto saved = PeplinkConfig::update(
      path, [](PeplinkConfig& config) { config.client_id = "id-2"; }, UnreadablePeplinkConfig::KeepAside);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(PeplinkConfig::load(path)->client_id, "id-2");
  // Nothing from the broken file carries over, so its subnet is gone.
  EXPECT_EQ(PeplinkConfig::load(path)->device_subnets.size(), 0u);
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with("peplink_config.json.unreadable-")) kept.push_back(entry.path());
  }
  // Exactly one copy is kept, named peplink_config.json.unreadable- plus a suffix, holding the
  // broken bytes with mode 0600.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), broken);
  EXPECT_EQ(file_mode(kept[0]), 0600u);
}

TEST_F(PeplinkConfigTest, SetDeviceSubnetReportsAFailedSaveWithTheBareIoText) {
  auto result = set_device_subnet(program_data.base() / "absent" / "peplink_config.json", "A", "10.0.1.0/24");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "No such file or directory");
  // A missing folder is an I/O failure, not an unreadable file, so the flag stays false.
  EXPECT_FALSE(result.error().unreadable_file);
}

// Each writer loads, changes one entry and saves the whole file; writers in
// one process must take turns or one of two overlapping changes is lost.
TEST_F(PeplinkConfigTest, ConcurrentSubnetChangesAreAllKept) {
  // 4 threads times 8 changes give 32 distinct serials; a count of 32 shows no change was lost to
  // an overlapping write.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string sn = "SN-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(set_device_subnet(path, sn, "10." + std::to_string(t) + "." + std::to_string(i) + ".0/24"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto subnets = PeplinkConfig::load(path).value().device_subnets;
  EXPECT_EQ(subnets.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // SN-3-7 is the last change of the last thread, checked for its exact value.
  EXPECT_EQ(subnets.at("SN-3-7"), "10.3.7.0/24");
}

TEST(PeplinkDeviceForIpTest, ExactlyOneContainingEntryNamesTheDevice) {
  using Subnets = std::map<std::string, std::string>;
  // WIDE contains NARROW, while BROKEN (prefix 33) and HAND (trailing space) fail to parse and so
  // never match.
  const Subnets overlapping = {{"WIDE", "10.0.0.0/8"}, {"NARROW", "10.0.1.0/24"}, {"BROKEN", "10.2.0.0/33"},
                               {"HAND", "10.2.0.0/16 "}};
  const Subnets mixed = {{"V4", "192.168.1.7/24"}, {"V6", "fd00::/8"}, {"MAPPED", "::ffff:0:0/96"}};
  const Subnets everything = {{"ALL4", "0.0.0.0/0"}, {"ALL6", "::/0"}, {"ONE", "::1/128"}};
  const Subnets host = {{"H", "10.0.0.5/32"}};

  struct Case {
    const Subnets* subnets;
    const char* address;
    std::optional<std::string> expected;
  };
  const Subnets empty;
  const std::vector<Case> cases = {
      {&empty, "10.0.1.5", std::nullopt},
      // Overlapping subnets of two devices: ambiguous, whatever the prefixes.
      {&overlapping, "10.0.1.5", std::nullopt},
      {&overlapping, "10.2.0.1", "WIDE"},  // the broken entries never match
      {&overlapping, "10.0.0.0", "WIDE"},
      {&overlapping, "10.255.255.255", "WIDE"},
      {&overlapping, "11.0.0.0", std::nullopt},
      {&mixed, "192.168.1.0", "V4"},
      {&mixed, "192.168.1.255", "V4"},
      {&mixed, "192.168.2.0", std::nullopt},
      {&mixed, "fd12:3456::1", "V6"},
      {&mixed, "fe80::1", std::nullopt},
      // A mapped address is IPv6: only the IPv6 entry holds it, and the
      // plain IPv4 address never matches the IPv6 entry.
      {&mixed, "::ffff:192.168.1.20", "MAPPED"},
      {&mixed, "192.168.1.20", "V4"},
      {&everything, "203.0.113.9", "ALL4"},
      {&everything, "2001:db8::1", "ALL6"},
      {&everything, "::1", std::nullopt},
      {&host, "10.0.0.5", "H"},
      {&host, "10.0.0.4", std::nullopt},
      {&host, "10.0.0.6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(device_for_ip(ip_address(c.address), *c.subnets), c.expected);
  }
}

TEST(PeplinkDeviceForIpTest, PrefixesThatAreNotByteAlignedMaskTheRightBits) {
  const std::map<std::string, std::string> subnets = {{"V4", "172.16.0.0/12"}, {"V6", "2001:db8:8000::/33"}};
  EXPECT_EQ(device_for_ip(ip_address("172.31.255.255"), subnets), "V4");
  EXPECT_EQ(device_for_ip(ip_address("172.32.0.0"), subnets), std::nullopt);
  EXPECT_EQ(device_for_ip(ip_address("172.15.255.255"), subnets), std::nullopt);
  EXPECT_EQ(device_for_ip(ip_address("2001:db8:ffff::1"), subnets), "V6");
  EXPECT_EQ(device_for_ip(ip_address("2001:db8:7fff::1"), subnets), std::nullopt);
}

}  // namespace
}  // namespace vantorelle
