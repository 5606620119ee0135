/*
 * Drives InControlClient against a local fake of the cloud API and a test-owned clock. It checks
 * token caching with its 300-second margin, the form-encoded token request, and the bearer header
 * on other calls. It also covers how error replies are masked, cut and shown, the single retry
 * after a revoked token, organisation caching, redirect and path-segment handling, base-URL
 * checks, cancellation and one-line log escaping. Each fixture test builds its client through
 * make_client and then reads back what the fake recorded: request counts, request lines, headers
 * and bodies.
 */
#include "peplink/incontrol_client.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_incontrol2.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::CannedReply;
using test::FakeInControl2;
using vantorelle::testing::eventually;

// A monotonic clock that moves only when the test says so.
struct FakeClock {
  // Shared so every clock function handed out reads the counter that set moves, and atomic so a
  // client reading it on another thread does not race the test.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>> ticks =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);

  InControlClient::Clock clock() const {
    // The lambda holds its own copy of the shared pointer, so the clock outlives the FakeClock;
    // time points count from a zero epoch, so set(3600s) reads as 3600 s after zero.
    return [t = ticks] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t->load())); };
  }
  void set(std::chrono::seconds s) {
    // The counter holds raw steady_clock ticks, so seconds are converted before storing.
    ticks->store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(s).count());
  }
};

class InControlClientTest : public ::testing::Test {
 protected:
  InControlClient make_client(std::string id = "id-1", std::string secret = "s3cret") {
    // Hands the client the fake's base URL and the fake clock, so each test controls both the
    // server and time.
    return InControlClient(std::move(id), std::move(secret), fake.base_url(), {.now = clock.clock()});
  }

  test::ScopedProgramData program_data;
  FakeInControl2 fake;
  FakeClock clock;
};

TEST_F(InControlClientTest, TokenIsReusedUntil300SecondsBeforeItsExpiry) {
  const InControlClient client = make_client();
  struct Step {
    std::chrono::seconds at;
    std::size_t token_requests_after;
  };
  // Fetched at 0 with 3600 s: reused while now + 300 < 3600.
  for (const Step step : {Step{0s, 1}, Step{1s, 1}, Step{3299s, 1}, Step{3300s, 2}, Step{3301s, 2}}) {
    SCOPED_TRACE(step.at.count());
    // Times are absolute: at 3299 s, 3299 + 300 = 3599 < 3600 and the token is reused; at 3300 s
    // the sum reaches 3600 and a second token is fetched, whose 6900 s expiry then covers 3301 s.
    clock.set(step.at);
    auto token = client.get_access_token();
    ASSERT_TRUE(token) << token.error().display();
    // The fake answers every token request with the same text, so the value stays the same after
    // the refetch.
    EXPECT_EQ(*token, "tok-1");
    EXPECT_EQ(fake.token_requests(), step.token_requests_after);
  }
}

TEST_F(InControlClientTest, ShortLivedTokensAreNeverReused) {
  // Lifetimes at or under the margin are stale at once: at time zero, 0 + 300 < 300 fails, so both
  // calls ask again.
  for (const char* expires_in : {"300", "0", "12"}) {
    SCOPED_TRACE(expires_in);
    fake.token_json(std::string(R"({"access_token":"t","expires_in":)") + expires_in + "}");
    // A new client per case so no cached token carries over; the fake's count runs on across
    // cases, hence the before mark.
    const InControlClient client = make_client();
    const std::size_t before = fake.token_requests();
    ASSERT_TRUE(client.get_access_token());
    ASSERT_TRUE(client.get_access_token());
    EXPECT_EQ(fake.token_requests(), before + 2);
  }
  // A lifetime the clock cannot hold is clamped, not wrapped round.
  fake.token_json(R"({"access_token":"t","expires_in":18446744073709551615})");
  const InControlClient client = make_client();
  // Far past any ordinary lifetime: a wrapped expiry would lie in the past and force another
  // fetch.
  clock.set(1000000s);
  ASSERT_TRUE(client.get_access_token());
  ASSERT_TRUE(client.get_access_token());
  // Three cases of two fetches each make six; the clamped token is fetched once and then reused,
  // making seven.
  EXPECT_EQ(fake.token_requests(), 7u);
}

TEST_F(InControlClientTest, TokenRequestIsAFormWithoutAuthorizationAndOthersCarryTheBearer) {
  // The id and secret hold a blank, an ampersand, an equals sign, a plus, a slash and a non-ASCII
  // letter, each of which needs encoding in the form body.
  const InControlClient client = make_client("id &1", "p=w+d/é");
  auto token = client.get_access_token();
  ASSERT_TRUE(token);
  ASSERT_TRUE(client.organization_id(*token));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/oauth2/token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Expected empty: the credentials travel only in the body.
  EXPECT_EQ(requests[0].header("Authorization"), "");
  // A blank becomes +, reserved characters and each non-ASCII byte become upper-case %XX, and the
  // fields come in the order id, secret, grant type.
  EXPECT_EQ(requests[0].body, "client_id=id+%261&client_secret=p%3Dw%2Bd%2F%C3%A9&grant_type=client_credentials");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/rest/o");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(InControlClientTest, RefusedTokenKeepsTheOlderTokenAndShowsTheBodyWhole) {
  const InControlClient client = make_client();
  ASSERT_TRUE(client.get_access_token());
  // The reply keeps its newline and trailing blank so the test can see the body shown unchanged.
  fake.token(CannedReply{.status = 401, .body = "{\"error\":\"invalid_client\"}\nsee docs "});
  // 3400 s is past the first token's 3300 s refresh point, so the client must ask again.
  clock.set(3400s);
  auto refused = client.get_access_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PeplinkError::Kind::Api);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().display(), "Peplink InControl2 returned 401: {\"error\":\"invalid_client\"}\nsee docs ");
  // Back where the older token is good: it is still there.
  const std::size_t asked = fake.token_requests();
  // At 10 s the first token, good until 3600 s, is still cached, so the failed refresh did not
  // discard it and no request is sent.
  clock.set(10s);
  auto older = client.get_access_token();
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, "tok-1");
  EXPECT_EQ(fake.token_requests(), asked);
}

TEST_F(InControlClientTest, ReplyTextsAreShownAsTextAndNeverEchoTheSecret) {
  const InControlClient client = make_client("id", "very-secret-1");
  // The reply echoes the secret and holds a byte that is not valid UTF-8.
  fake.token(CannedReply{.status = 400, .body = "bad client_secret=very-secret-1 \xFF!"});
  auto refused = client.get_access_token();
  ASSERT_FALSE(refused);
  // The secret becomes eight asterisks whatever its length, 13 characters here, and the invalid
  // byte becomes the bytes of the Unicode replacement character.
  EXPECT_EQ(refused.error().display(), "Peplink InControl2 returned 400: bad client_secret=******** \xEF\xBF\xBD!");
}

TEST_F(InControlClientTest, TheSecretIsMaskedInEveryFormAReplyCarriesIt) {
  // A blank, a slash, a quote, a letter beyond ASCII and one beyond the
  // 16-bit range: each has forms of its own.
  const std::string secret = "p@ss w/rd\"\xC3\xA9\xF0\x9F\x98\x80";
  const InControlClient client = make_client("id", secret);
  struct Case {
    const char* name;
    std::string echoed;
  };
  const Case cases[] = {
      {"as it is", secret},
      {"form-encoded, + for a blank", "p%40ss+w%2Frd%22%C3%A9%F0%9F%98%80"},
      {"URL-encoded, %20, lower-case hex", "p%40ss%20w%2frd%22%c3%a9%f0%9f%98%80"},
      {"URL-encoded throughout", "%70%40%73%73%20%77%2F%72%64%22%C3%A9%F0%9F%98%80"},
      {"JSON-escaped, minimal", "p@ss w/rd\\\"\xC3\xA9\xF0\x9F\x98\x80"},
      {"JSON-escaped, ASCII only", "p@ss w\\/rd\\\"\\u00e9\\ud83d\\ude00"},
      {"JSON-escaped, upper-case hex", "\\u0070@ss\\u0020w/rd\\u0022\\u00E9\\uD83D\\uDE00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.token(CannedReply{.status = 400, .body = "{\"error\":\"bad secret " + c.echoed + "!\"}"});
    auto refused = client.get_access_token();
    ASSERT_FALSE(refused);
    // Only the secret is replaced; the JSON around it stays as it came.
    EXPECT_EQ(refused.error().display(), "Peplink InControl2 returned 400: {\"error\":\"bad secret ********!\"}");
  }
  // Something that only begins like the secret is left alone.
  fake.token(CannedReply{.status = 400, .body = "p%40ss+w%2Frd%22%C3%A9 p@ss w/r"});
  // Compared on the body field rather than display(); both partial forms survive because neither
  // is the whole secret.
  EXPECT_EQ(client.get_access_token().error().body, "p%40ss+w%2Frd%22%C3%A9 p@ss w/r");
}

TEST_F(InControlClientTest, LongErrorRepliesAreCutAndSaySo) {
  const InControlClient client = make_client("id", "s3cret");
  struct Case {
    const char* name;
    std::string body;
    std::string kept;
  };
  // 6 + 200000 + 7 = 200013 bytes, the size the suffix reports.
  const std::string page = "<html>" + std::string(200'000, 'x') + "</html>";
  // A three-byte character across the cut is left out whole.
  const std::string euros = [] {
    std::string e;
    // 300 three-byte characters make 900 bytes; only 170 whole characters fit in 512 bytes, so the
    // cut falls at 510.
    for (int i = 0; i < 300; ++i) e += "\xE2\x82\xAC";
    return e;
  }();
  // 508 + 17 + 1000 = 1525 bytes; the encoded secret starts at byte 508 and is masked to eight
  // asterisks first, so the 512-byte cut keeps four of them.
  const std::string secret_at_the_cut = std::string(508, '.') + "s%33cret and more" + std::string(1000, '.');
  // The first 512 bytes are kept and the suffix gives the full reply size; a body of exactly 512
  // bytes is kept whole with no suffix.
  const Case cases[] = {
      {"an error page", page, page.substr(0, 512) + "... (cut short: the reply had 200013 bytes)"},
      {"characters", euros, euros.substr(0, 510) + "... (cut short: the reply had 900 bytes)"},
      {"a secret across the cut", secret_at_the_cut,
       std::string(508, '.') + "****... (cut short: the reply had 1525 bytes)"},
      {"just short enough", std::string(512, 'y'), std::string(512, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.devices(CannedReply{.status = 500, .body = c.body});
    auto devices = client.devices("tok", "org-1");
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().body, c.kept);
  }
}

TEST_F(InControlClientTest, ARevokedTokenIsReplacedAndTheRequestMadeOnceMore) {
  // Each token request now gets a new numbered token, so the retry can be told apart by its
  // bearer.
  fake.fresh_token_each_time();
  const InControlClient client = make_client();
  ASSERT_TRUE(client.poll_devices());
  fake.revoke("tok-1");
  const std::size_t before = fake.requests().size();
  auto pass = client.poll_devices();
  ASSERT_TRUE(pass) << pass.error().display();
  auto requests = fake.requests();
  // Drops the first pass's requests, leaving only this pass's.
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  // The list with the old token, one token request, then the list again with the new one; the
  // organisation is cached, so it is not asked for again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].target, "/api/oauth2/token");
  EXPECT_EQ(requests[2].target, "/rest/o/org-1/d?has_status=true");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-2");
  // The new token is the one kept.
  ASSERT_TRUE(client.poll_devices());
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(fake.token_requests(), 2u);

  // Once more only: a service that refuses every token fails the request.
  fake.devices(CannedReply{.status = 401, .body = "denied"});
  // From here every list request is refused, whatever token it carries.
  const std::size_t lists = fake.server().hits("/rest/o/org-1/d");
  auto refused = client.poll_devices();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Peplink InControl2 returned 401: denied");
  // Two list requests, the first try and one retry, with one token fetch between them; the refusal
  // is then returned, not retried again.
  EXPECT_EQ(fake.server().hits("/rest/o/org-1/d"), lists + 2);
  EXPECT_EQ(fake.token_requests(), 3u);
}

TEST_F(InControlClientTest, RepliesThatDoNotDecodeAreRequestErrors) {
  const InControlClient client = make_client();
  // A token reply without expires_in.
  fake.token_json(R"({"access_token":"t"})");
  auto token = client.get_access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "Peplink InControl2 request failed: error decoding response body");
  // The reader's own message stays with the error, out of sight.
  ASSERT_TRUE(token.error().cause);
  // The decoder's message is reachable through cause but kept out of display().
  EXPECT_EQ(token.error().cause->message, "missing field `expires_in`");
}

TEST_F(InControlClientTest, FirstOrganisationIsKeptForTheLifeOfTheClient) {
  // The first id in the list is taken.
  fake.organizations(CannedReply{.body = R"({"data":[{"id":"first"},{"id":"second"}]})"});
  const InControlClient client = make_client();
  auto org = client.organization_id("tok");
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, "first");
  // This failing reply is never fetched, because the cached id is returned without a request.
  fake.organizations(CannedReply{.status = 500, .body = "down"});
  org = client.organization_id("tok");
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, "first");
  EXPECT_EQ(fake.server().hits("/rest/o"), 1u);
}

TEST_F(InControlClientTest, AnAccountWithoutOrganisationsIsAnErrorAndAsksAgain) {
  // An empty list is an error reported with status 200 and is not cached, so each call asks again.
  fake.organizations(CannedReply{.body = R"({"data":[]})"});
  const InControlClient client = make_client();
  for (int i = 0; i < 2; ++i) {
    auto org = client.organization_id("tok");
    ASSERT_FALSE(org);
    EXPECT_EQ(org.error().display(),
              "Peplink InControl2 returned 200: InControl2 returned no accessible organizations for these credentials");
  }
  EXPECT_EQ(fake.server().hits("/rest/o"), 2u);
}

TEST_F(InControlClientTest, RedirectsAreNotFollowedAndReplyTextsCannotMoveTheRequests) {
  // The redirect comes back as a 302 error with its empty body instead of being followed.
  fake.organizations(CannedReply{.status = 302, .body = "", .headers = {{"Location", "http://127.0.0.1:9/evil"}}});
  const InControlClient client = make_client();
  auto org = client.organization_id("tok");
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().display(), "Peplink InControl2 returned 302: ");

  // An organisation id is one path segment, whatever it holds.
  auto devices = client.devices("tok", "../x/y?z#w");
  EXPECT_FALSE(devices);
  // Dots, slashes, ? and # are percent-encoded in upper-case hex, so the id cannot climb the path,
  // start a query or add a fragment.
  EXPECT_EQ(fake.request_lines().back(), "GET /rest/o/%2E%2E%2Fx%2Fy%3Fz%23w/d?has_status=true");
}

TEST_F(InControlClientTest, NonSuccessStatusesAreApiErrorsWhateverTheStatus) {
  const InControlClient client = make_client();
  // Every 2xx status counts as success and the body is decoded.
  for (int status : {201, 202, 299}) {
    fake.devices(CannedReply{.status = status, .body = R"({"data":[]})"});
    EXPECT_TRUE(client.devices("tok", "org-1")) << status;
  }
  // Any other status becomes an error showing the status and body.
  for (int status : {403, 404, 503}) {
    fake.devices(CannedReply{.status = status, .body = "no"});
    auto d = client.devices("tok", "org-1");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "Peplink InControl2 returned " + std::to_string(status) + ": no");
  }
}

TEST_F(InControlClientTest, ARefusalWhoseBodyCannotBeReadHasAnEmptyBody) {
  // A server that promises more body than it sends, then hangs up.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the client's URL.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread server([&] {
    // Serves one connection: reads the request headers, promises 100 body bytes but sends 9, then
    // the socket closes as the thread ends.
    tcp::socket peer = acceptor.accept();
    boost::asio::streambuf request;
    boost::asio::read_until(peer, request, "\r\n\r\n");
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\ncut short";
    boost::asio::write(peer, boost::asio::buffer(reply));
  });
  // The three-argument constructor; plain http to loopback passes the address check.
  const InControlClient client("id", "secret", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  auto token = client.get_access_token();
  // Joined before the result is checked, so the server thread has finished.
  server.join();
  ASSERT_FALSE(token);
  // The status line was read, so 503 is kept; the half-sent body is dropped and shows as empty.
  EXPECT_EQ(token.error().display(), "Peplink InControl2 returned 503: ");
}

TEST(InControlBaseUrlTest, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    const char* base;  // null: refused
  };
  // A trailing slash is removed and the scheme's case kept. Plain http passes only for loopback
  // names and addresses. User info, queries, fragments, other schemes, an empty host, a port above
  // 65535, a blank in the host, a missing scheme and hosts that only begin like loopback are all
  // refused.
  const Case cases[] = {
      {"https://api.ic.peplink.com", "https://api.ic.peplink.com"},
      {"https://api.ic.peplink.com/", "https://api.ic.peplink.com"},
      {"HTTPS://example.net:8443/ic2", "HTTPS://example.net:8443/ic2"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://localhost:99", "http://localhost:99"},
      {"http://[::1]:99", "http://[::1]:99"},
      {"http://example.net", nullptr},
      {"http://10.0.0.1:80", nullptr},
      {"http://127.0.0.1.example.net", nullptr},
      {"http://127.0.0.1@example.net", nullptr},
      {"https://user:pw@example.net", nullptr},
      {"https://example.net/?q=1", nullptr},
      {"https://example.net#x", nullptr},
      {"ftp://example.net", nullptr},
      {"https://", nullptr},
      {"https://example.net:99999", nullptr},
      {"https://exa mple.net", nullptr},
      {"example.net", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_incontrol_base_url(c.url);
    if (c.base == nullptr) {
      EXPECT_FALSE(checked);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, c.base);
    }
  }
}

TEST_F(InControlClientTest, ARefusedAddressIsNeverAsked) {
  // The refused address makes the call fail before anything is sent, with the reason in the
  // message.
  const InControlClient client("id", "secret", "http://192.0.2.1:9", {});
  auto token = client.get_access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(),
            "Peplink InControl2 request failed: the InControl2 address is refused: plain http:// is allowed only to "
            "this machine (loopback)");
}

TEST_F(InControlClientTest, AStopAbandonsAHangingTransfer) {
  // The token reply is held back an hour, so the transfer hangs until cancelled.
  fake.token(CannedReply{.body = R"({"access_token":"t","expires_in":3600})", .delay = 1h});
  const InControlClient client = make_client();
  std::stop_source stop;
  // Runs the pass on its own thread so the test can stop it while it waits.
  auto pass = std::async(std::launch::async, [&] { return client.poll_devices(stop.get_token()); });
  // Stops only once the token request has reached the fake, so the stop lands mid-transfer.
  ASSERT_TRUE(eventually([&] { return fake.token_requests() == 1; }));
  stop.request_stop();
  auto result = pass.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  // The instance stays stopped.
  EXPECT_TRUE(client.get_access_token().error().cancelled);
  EXPECT_EQ(fake.token_requests(), 1u);
}

TEST(PeplinkLogLineTest, CloudTextsStayOnOneLine) {
  EXPECT_EQ(one_log_line("plain text, é"), "plain text, é");
  EXPECT_EQ(one_log_line("a\nb\rc\td\x01" "e\x7f"), "a\\nb\\rc\\td\\u{1}e\\u{7f}");
  // Multibyte control and separator characters are escaped by code point too, so no line break
  // survives.
  EXPECT_EQ(one_log_line("x\xC2\x85y\xE2\x80\xA8z"), "x\\u{85}y\\u{2028}z");
}

}  // namespace
}  // namespace vantorelle
