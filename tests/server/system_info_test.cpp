/*
 * Tests the server's system-information helpers: version parsing, the list of network interfaces
 * offered to the user, the version payload, the update check and a cached lookup of the host's
 * external IP. Outside requests go to a local HTTP server that returns canned replies, and its hit
 * counts show whether a request was made. A clock that the test moves by hand drives the
 * external-IP cache's one-hour expiry. The last test checks which target addresses the helpers
 * will contact at all.
 */
#include "server/system_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::CannedReply;
using test::LoopbackHttpServer;

// Builds a canned reply from a status and a body, leaving its other fields at their defaults.
CannedReply reply(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ParseVersion, Table) {
  // A single lowercase v or a plus may lead, and later parts may carry a plus. Parts after the
  // third are ignored, so "1.0.10.x.y" gives 1.0.10. Each part must fit in 32 bits: 4294967295
  // parses and 4294967296 does not. An uppercase V, a doubled v, an empty part, fewer than three
  // parts, a suffix, a minus sign or a leading space all fail.
  const std::vector<std::pair<std::string, std::optional<VersionTriple>>> cases = {
      {"1.0.8", VersionTriple{1, 0, 8}},
      {"v1.0.9", VersionTriple{1, 0, 9}},
      {"+1.2.3", VersionTriple{1, 2, 3}},
      {"1.+2.+3", VersionTriple{1, 2, 3}},
      {"2.0.0.1", VersionTriple{2, 0, 0}},
      {"1.0.10.x.y", VersionTriple{1, 0, 10}},
      {"4294967295.0.1", VersionTriple{4294967295u, 0, 1}},
      {"4294967296.0.1", std::nullopt},
      {"99999999999999999999999.0.1", std::nullopt},
      {"V1.0.0", std::nullopt},
      {"vv1.0.0", std::nullopt},
      {"1..2", std::nullopt},
      {"1.1", std::nullopt},
      {"1.0.9-beta", std::nullopt},
      {"1.0.", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(FilterInterfaces, OffersNonLoopbackIpv4SortedByNameThenAddress) {
  const std::vector<HostAddress> host = {
      {"Ethernet 2", make_address("192.168.1.5")},
      {"lo", make_address("10.9.9.9")},
      {"eth0", make_address("fe80::1")},
      {"Ethernet", make_address("192.168.1.5")},
      {"Ethernet", make_address("10.0.0.2")},
      {"docker0", make_address("127.0.0.53")},
      {"Ethernet", make_address("9.255.255.255")},
  };
  // Filtering drops the interface named lo even with a non-loopback address, drops a 127 address
  // under any name, and drops IPv6. It keeps the rest in input order.
  const auto filtered = filter_interfaces(host);
  const auto ip = [](const char* text) { return make_address(text).to_v4(); };
  EXPECT_EQ(filtered, (std::vector<InterfaceEntry>{{"Ethernet 2", ip("192.168.1.5")},
                                                   {"Ethernet", ip("192.168.1.5")},
                                                   {"Ethernet", ip("10.0.0.2")},
                                                   {"Ethernet", ip("9.255.255.255")}}));
  auto sorted = filtered;
  // Entries sort by name and then by address as a number. "Ethernet" comes before "Ethernet 2",
  // and within Ethernet the address starting 9 comes before the one starting 10, which text order
  // would reverse.
  sort_interfaces(sorted);
  EXPECT_EQ(sorted, (std::vector<InterfaceEntry>{{"Ethernet", ip("9.255.255.255")},
                                                 {"Ethernet", ip("10.0.0.2")},
                                                 {"Ethernet", ip("192.168.1.5")},
                                                 {"Ethernet 2", ip("192.168.1.5")}}));
  // Each entry is written as an object with a name and a dotted ip string, in list order.
  EXPECT_EQ(json_text(sorted).value(),
            R"([{"name":"Ethernet","ip":"9.255.255.255"},{"name":"Ethernet","ip":"10.0.0.2"},)"
            R"({"name":"Ethernet","ip":"192.168.1.5"},{"name":"Ethernet 2","ip":"192.168.1.5"}])");

  // Input with only loopback entries yields an empty list, not an error.
  EXPECT_TRUE(filter_interfaces({{"lo", make_address("127.0.0.1")}, {"eth0", make_address("::1")}}).empty());
}

TEST(FilterInterfaces, HostListNeverOffersLoopback) {
  // This runs on the real host, whose interfaces vary, so only the absence of loopback is checked.
  // An address whose first byte is 127 is loopback.
  auto offered = offered_interfaces();
  ASSERT_TRUE(offered) << offered.error().display();
  for (const auto& e : *offered) {
    EXPECT_NE(e.name, "lo");
    EXPECT_NE(e.ip.to_bytes()[0], 127) << e.name;
  }
}

TEST(VersionInfo, CarriesTheMakerNameForTheSingleInstanceProbe) {
  // The version payload is fixed text; build_tag is the version with a leading v.
  EXPECT_EQ(json_text(version_info()).value(),
            R"({"version":"1.0.8","authors":"TALQ <https://talq.example>","build_tag":"v1.0.8"})");
  EXPECT_NE(std::string(kAuthors).find(kMakerName), std::string::npos);
}

TEST(UpdateCheck, LatestVersionTable) {
  struct Case {
    CannedReply manifest;
    std::optional<std::string> latest;
    bool available;
  };
  const std::vector<Case> cases = {
      {reply(200, R"({"stable":{"version":"v1.0.9"}})"), "v1.0.9", true},
      {reply(200, R"({"stable":{"version":"1.0.10"}})"), "1.0.10", true},
      {reply(200, R"({"stable":{"version":"1.0.8"}})"), "1.0.8", false},
      {reply(200, R"({"stable":{"version":"1.1"}})"), "1.1", false},
      {reply(200, R"({"stable":{"version":"2.0.0.1"}})"), "2.0.0.1", true},
      {reply(200, R"({"stable":{"version":"1.0.9-beta"}})"), "1.0.9-beta", false},
      {reply(200, R"({"beta":{"version":"9.9.9"}})"), std::nullopt, false},
      {reply(200, R"({"stable":{"version":109}})"), std::nullopt, false},
      {reply(200, R"({"stable":"1.0.9"})"), std::nullopt, false},
      {reply(200, R"({"stable":["1.0.9"]})"), std::nullopt, false},
      {reply(200, R"({"channel":"x","stable":{"date":1,"version":"1.2.0"}})"), "1.2.0", true},
      {reply(200, "not json"), std::nullopt, false},
      {reply(404, R"({"stable":{"version":"1.0.9"}})"), std::nullopt, false},
      {reply(503, R"({"stable":{"version":"1.0.9"}})"), std::nullopt, false},
  };
  LoopbackHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.body);
    server.set_reply("/downloads/manifest.json", c.manifest);
    // The base is passed with a trailing slash, yet the request still matches
    // /downloads/manifest.json.
    const UpdateCheckResponse r = check_for_update(server.base_url() + "/");
    EXPECT_EQ(r.current_version, "1.0.8");
    EXPECT_EQ(r.latest_version, c.latest);
    EXPECT_EQ(r.update_available, c.available);
  }
  // Nothing is cached: every check asks again.
  EXPECT_EQ(server.hits("/downloads/manifest.json"), cases.size());
}

TEST(UpdateCheck, NoServerOrNoAnswerGivesNull) {
  // With no server given, nothing is requested; the current version is still filled in, and latest
  // is written as JSON null.
  const UpdateCheckResponse none = check_for_update(std::nullopt);
  EXPECT_EQ(json_text(none).value(), R"({"current_version":"1.0.8","latest_version":null,"update_available":false})");

  LoopbackHttpServer server;
  CannedReply slow = reply(200, R"({"stable":{"version":"9.0.0"}})");
  slow.delay = 30s;
  server.set_reply("/downloads/manifest.json", slow);
  // The second argument bounds the wait: 200 ms against a 30 s delay yields no version rather than
  // blocking.
  EXPECT_EQ(check_for_update(server.base_url(), 200ms).latest_version, std::nullopt);
}

// A clock the test moves by hand.
struct ManualClock {
  // Begins 1000 hours after the clock's epoch and moves only when the test adds to it.
  ExternalIpCache::Clock::time_point now = ExternalIpCache::Clock::time_point{} + 1000h;
};

TEST(ExternalIp, CachedForAnHourWhileTheServiceAnswers) {
  LoopbackHttpServer server;
  server.set_reply("/", reply(200, R"({"ip":"203.0.113.7"})"));
  ManualClock clock;
  // The cache takes the echo URL, a request time limit and a function that reads the clock, so
  // expiry follows the manual clock.
  ExternalIpCache cache(server.url("/?format=json"), 5s, [&] { return clock.now; });

  EXPECT_EQ(cache.lookup().ip, "203.0.113.7");
  EXPECT_EQ(server.hits("/"), 1u);
  EXPECT_EQ(server.requests().front().target, "/?format=json");

  // After 3599.999 s the entry is still served without a request; 1 ms later it is 3600 s old,
  // expires, and the next lookup fetches the new address.
  clock.now += 3599s + 999ms;  // fewer than 3600 whole seconds
  server.set_reply("/", reply(200, R"({"ip":"203.0.113.8"})"));
  EXPECT_EQ(cache.lookup().ip, "203.0.113.7");
  EXPECT_EQ(server.hits("/"), 1u);

  clock.now += 1ms;
  EXPECT_EQ(cache.lookup().ip, "203.0.113.8");
  EXPECT_EQ(server.hits("/"), 2u);
}

TEST(ExternalIp, FailureAnswersNullAndLeavesTheCacheAlone) {
  LoopbackHttpServer server;
  server.set_reply("/", reply(200, R"({"ip":"198.51.100.1"})"));
  ManualClock clock;
  ExternalIpCache cache(server.url("/?format=json"), 5s, [&] { return clock.now; });
  ASSERT_EQ(cache.lookup().ip, "198.51.100.1");

  server.set_reply("/", reply(503, R"({"ip":"198.51.100.2"})"));
  // refresh always fetches; on failure it returns no address, and fresh still returns the previous
  // one, which is under an hour old.
  EXPECT_EQ(cache.refresh(), std::nullopt);
  EXPECT_EQ(cache.fresh(), "198.51.100.1");

  // An outdated entry is neither served nor dropped when the fetch fails.
  clock.now += 3600s;
  EXPECT_EQ(json_text(cache.lookup()).value(), R"({"ip":null})");
  EXPECT_EQ(cache.lookup().ip, std::nullopt);
  // The count is 1 for the first lookup, 1 for the refresh and 1 for each of the two lookups after
  // expiry, giving 4.
  EXPECT_EQ(server.hits("/"), 4u);  // each request asks again
}

TEST(ExternalIp, RepliesThatGiveNoAddress) {
  LoopbackHttpServer server;
  CannedReply slow = reply(200, R"({"ip":"192.0.2.1"})");
  slow.delay = 30s;
  // Each reply lacks a usable address: a non-200 status, a bare or non-object body, a numeric or
  // null ip, a wrong key, or a reply slower than the 300 ms limit.
  const std::vector<CannedReply> cases = {
      reply(503, R"({"ip":"192.0.2.1"})"), reply(400, R"({"ip":"192.0.2.1"})"), reply(200, "192.0.2.1"),
      reply(200, R"({"ip":3221225985})"),  reply(200, R"({"addr":"192.0.2.1"})"), reply(200, R"(["192.0.2.1"])"),
      reply(200, R"({"ip":null})"),        slow,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.set_reply("/", c);
    EXPECT_EQ(fetch_external_ip(server.url("/?format=json"), 300ms), std::nullopt);
  }
  // Extra fields next to a string ip are ignored.
  server.set_reply("/", reply(200, R"({"ip":"192.0.2.1","other":1})"));
  EXPECT_EQ(fetch_external_ip(server.url("/?format=json"), 5s), "192.0.2.1");
}

TEST(OutsideServices, OnlyHttpsOrLoopbackAddressesAreAsked) {
  // Both reach the loopback stand-in, yet neither is loopback by its
  // address: an answer over plain HTTP from anywhere else could be forged.
  test::ScopedProgramData program_data;
  LoopbackHttpServer server;
  server.set_reply("/", reply(200, R"({"ip":"203.0.113.7"})"));
  server.set_reply("/downloads/manifest.json", reply(200, R"({"stable":{"version":"9.9.9"}})"));
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"0.0.0.0", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    const std::string base = "http://" + host + ":" + port;
    ManualClock clock;
    ExternalIpCache cache(base + "/?format=json", 5s, [&] { return clock.now; });
    EXPECT_EQ(cache.lookup().ip, std::nullopt);
    EXPECT_EQ(cache.lookup().ip, std::nullopt);
    EXPECT_EQ(check_for_update(base).latest_version, std::nullopt);
  }
  // Zero hits shows the refusal happens before any connection is made.
  EXPECT_EQ(server.total_hits(), 0u);
  // The refused echo address is logged once per cache, not per request.
  const auto lines = test::log_lines();
  // Two caches each did two lookups, yet there are only two log lines: one per cache.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("external-ip: the IP-echo address is refused") != std::string::npos; }),
            2);

  // The same addresses on the loopback name itself are asked.
  ManualClock clock;
  // The same server reached through its loopback URL is asked, so only the form of the address
  // decides.
  ExternalIpCache cache(server.url("/?format=json"), 5s, [&] { return clock.now; });
  EXPECT_EQ(cache.lookup().ip, "203.0.113.7");
  EXPECT_EQ(check_for_update(server.base_url()).latest_version, "9.9.9");
}

}  // namespace
}  // namespace vantorelle
