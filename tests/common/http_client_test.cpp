/*
 * Tests for HttpClient against a LoopbackHttpServer on this machine. Each test registers canned
 * replies by path, builds a client from HttpClientOptions, sends requests, and then checks two
 * things: what the client returns (status, body, error kind and message) and what the server
 * recorded (requests, hits per path). The positional options used here are, in order, the total
 * time limit, the body cap in bytes, whether redirects are followed, and a pointer to a stop flag.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/loopback_http_server.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::LoopbackHttpServer;

// Turns a failed create into a runtime_error carrying the error's message, so a test cannot go on
// with an empty result.
HttpClient client_with(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// Sets only status and body; tests set delay, chunked, repeat or headers on the returned reply
// afterwards, and all other fields keep their defaults.
CannedReply reply(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetGivesStatusReasonHeadersAndBody) {
  LoopbackHttpServer server;
  server.set_reply("/hello", reply(200, R"({"ok":true})"));
  auto client = client_with();

  // The query string must reach the server unchanged in the request target, and the extra header
  // pair must arrive exactly as given.
  auto res = client.get(server.url("/hello?x=1"), {{"X-Probe", "yes"}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->status_text(), "200 OK");
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_NE(res->header("content-type"), nullptr);
  EXPECT_EQ(*res->header("content-type"), "application/json");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/hello?x=1");
  EXPECT_EQ(seen.header("X-Probe"), "yes");
}

TEST(HttpClient, ErrorStatusesAreResultsWithTheirStandardPhrase) {
  LoopbackHttpServer server;
  // 599 has no standard reason phrase, so status_text is expected to give just the number; an
  // unregistered path gets a 404 from the server.
  server.set_reply("/teapot", reply(599, "odd"));
  auto client = client_with();

  auto missing = client.get(server.url("/nothing-here"));
  ASSERT_TRUE(missing) << missing.error().message;
  // An error status is still a successful result, not a transport error; only is_success reports
  // it as a failure.
  EXPECT_EQ(missing->status_text(), "404 Not Found");
  EXPECT_FALSE(missing->is_success());

  auto odd = client.get(server.url("/teapot"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status_text(), "599");
  EXPECT_EQ(odd->body, "odd");
}

TEST(HttpClient, PostsFormAndJsonWithBearerAuth) {
  LoopbackHttpServer server;
  server.set_reply("/token", reply(200, "{}"));
  server.set_reply("/api", reply(201, "{}"));
  auto client = client_with();

  // The form body must come out percent-encoded: space becomes +, & becomes %26, = becomes %3D, /
  // becomes %2F, and é goes as its two UTF-8 bytes, %C3%A9.
  auto form = client.send(OutgoingRequest{
      .method = HttpMethod::Post,
      .url = server.url("/token"),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = form_urlencode({{"grant_type", "client_credentials"}, {"id", "a b&c=d/é"}}),
  });
  ASSERT_TRUE(form) << form.error().message;
  // bearer_auth yields a header pair that the server sees as "Authorization: Bearer s3cret".
  auto json = client.send(OutgoingRequest{
      .method = HttpMethod::Post,
      .url = server.url("/api"),
      .headers = {{"Content-Type", "application/json"}, bearer_auth("s3cret")},
      .body = R"({"k":1})",
  });
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->status_text(), "201 Created");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "grant_type=client_credentials&id=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[1].body, R"({"k":1})");
}

TEST(HttpClient, TotalTimeOutEndsASlowRequest) {
  LoopbackHttpServer server;
  CannedReply slow = reply(200, "late");
  slow.delay = 30s;
  server.set_reply("/slow", slow);
  // A 300 ms total limit against a 30 s server delay must end with a Timeout error whose message
  // says "timed out".
  auto client = client_with({300ms, 1024, false, nullptr});

  auto res = client.get(server.url("/slow"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << res.error().message;
  EXPECT_NE(res.error().message.find("timed out"), std::string::npos);
}

TEST(HttpClient, BodyCapRefusesLongerBodiesWithOrWithoutALength) {
  LoopbackHttpServer server;
  server.set_reply("/exact", reply(200, std::string(1000, 'x')));
  server.set_reply("/long", reply(200, std::string(1001, 'x')));
  CannedReply chunked = reply(200, std::string(200000, 'y'));
  chunked.chunked = true;
  server.set_reply("/chunked", chunked);
  // With a cap of 1000 the limit is inclusive: the 1000-byte body passes, while the 1001-byte body
  // (which has a length) and the 200000-byte chunked body (which has none) are both refused with
  // the same message.
  auto client = client_with({10s, 1000, false, nullptr});

  auto exact = client.get(server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1000u);

  for (const char* path : {"/long", "/chunked"}) {
    auto res = client.get(server.url(path));
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(res.error().kind, HttpErrorKind::TooLarge) << path;
    EXPECT_EQ(res.error().message, "response body exceeds the limit of 1000 bytes") << path;
  }
  // The handle is still good after a refused body.
  EXPECT_TRUE(client.get(server.url("/exact")));
}

TEST(HttpClient, StopFlagAbandonsARequestInFlight) {
  LoopbackHttpServer server;
  CannedReply slow = reply(200, "late");
  slow.delay = 60s;
  server.set_reply("/slow", slow);
  std::atomic<bool> stop{false};
  // The stop flag is raised only after the server has counted a hit, so this covers abandoning a
  // request already sent, not refusing one before it goes out.
  auto client = client_with({60s, 1024, false, &stop});

  std::thread raiser([&] {
    // Raise only once the request has reached the server.
    (void)testing::eventually([&] { return server.hits("/slow") > 0; });
    stop = true;
  });
  auto res = client.get(server.url("/slow"));
  raiser.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);

  // Already raised: nothing is sent at all.
  auto again = client.get(server.url("/slow"));
  // The hit count stays at 1 because, with the flag already raised, the second request never
  // reaches the server.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.hits("/slow"), 1u);
}

TEST(HttpClient, AStreamedBodyGoesToItsReceiverPieceByPiece) {
  LoopbackHttpServer server;
  // 16 repeats of 64 KiB make 1048576 bytes, exactly the 1024 * 1024 cap, so the whole body is
  // accepted; it arrives in more than one piece and the result's own body stays empty.
  CannedReply big = reply(200, std::string(64 * 1024, 'z'));
  big.repeat = 16;
  server.set_reply("/big", big);
  server.set_reply("/missing", reply(404, "no such file"));
  auto client = HttpClient::create({5s, 1024 * 1024, false, nullptr});
  ASSERT_TRUE(client);

  std::size_t taken = 0;
  std::size_t pieces = 0;
  // Returning nullopt accepts a piece; returning a string stops the transfer and becomes the
  // Receiver error's message.
  const BodySink count = [&](std::string_view piece) -> std::optional<std::string> {
    taken += piece.size();
    ++pieces;
    return std::nullopt;
  };
  auto whole = client->get_streamed(server.url("/big"), count);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(taken, 16u * 64 * 1024);
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(whole->body.empty());

  // An error status's body is the response's, not the receiver's.
  taken = 0;
  auto missing = client->get_streamed(server.url("/missing"), count);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_EQ(taken, 0u);

  // A receiver that refuses (a full disk) ends the transfer with its text.
  const BodySink full = [](std::string_view) -> std::optional<std::string> { return "disk full"; };
  auto refused = client->get_streamed(server.url("/big"), full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Receiver);
  EXPECT_EQ(refused.error().message, "disk full");

  // The cap holds for what the receiver is given.
  auto small = HttpClient::create({5s, 100 * 1024, false, nullptr});
  ASSERT_TRUE(small);
  taken = 0;
  auto capped = small->get_streamed(server.url("/big"), count);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::TooLarge);
  EXPECT_LE(taken, 100u * 1024);
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  LoopbackHttpServer server;
  CannedReply moved = reply(302, "");
  moved.headers = {{"Location", "/target"}};
  server.set_reply("/moved", moved);
  server.set_reply("/target", reply(200, "arrived"));

  auto plain = client_with();
  auto res = plain.get(server.url("/moved"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_text(), "302 Found");
  EXPECT_EQ(server.hits("/target"), 0u);

  // The third option turns on following redirects, so the relative Location "/target" is fetched
  // and its body returned.
  auto following = client_with({10s, 1024, true, nullptr});
  auto followed = following.get(server.url("/moved"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "arrived");
}

TEST(HttpClient, RefusesOtherSchemesAndHeaderInjection) {
  LoopbackHttpServer server;
  server.set_reply("/x", reply(200, "x"));
  auto client = client_with();

  // URLs with other schemes are refused as Invalid; together with the CRLF header check below,
  // total_hits of zero shows that no request reached the server.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto res = client.get(url);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, HttpErrorKind::Invalid) << url << ": " << res.error().message;
  }
  auto injected = client.get(server.url("/x"), {{"X-A", "1\r\nX-Evil: 2"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, HttpErrorKind::Invalid);
  EXPECT_EQ(server.total_hits(), 0u);
}

TEST(HttpClient, ConnectionFailureIsATransportError) {
  std::string url;
  {
    LoopbackHttpServer gone;
    url = gone.url("/x");
  }
  auto client = client_with({5s, 1024, false, nullptr});
  auto res = client.get(url);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Transport);
  EXPECT_FALSE(res.error().message.empty());
}

TEST(HttpClient, SelfSignedCertificateIsRefused) {
  // The TLS server presents a self-signed certificate, and the client is expected to refuse it
  // during the handshake. The server therefore records no request, and the error message must
  // mention the certificate.
  LoopbackHttpServer server(LoopbackHttpServer::Mode::SelfSignedTls);
  server.set_reply("/x", reply(200, "should never be read"));
  // Only a bound: the handshake's refusal is what is checked, and a
  // saturated machine can take more than 10 s to get there.
  auto client = client_with({60s, 1024, false, nullptr});

  auto res = client.get(server.url("/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Transport) << res.error().message;
  EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
  EXPECT_EQ(server.total_hits(), 0u);
}

}  // namespace
}  // namespace vantorelle
