#pragma once
// A stand-in for the Peplink InControl2 API on 127.0.0.1 (a free port): the
// five routes the gateway uses, each with a scripted status, body and delay,
// and every request it received (method, target, headers, body).
//
// Out of the box it hands out the token "tok-1" for an hour and one
// organisation "org-1" that has no devices.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace vantorelle::test {

class FakeInControl2 {
 public:
  FakeInControl2();

  std::string base_url() const { return server_.base_url(); }
  LoopbackHttpServer& server() { return server_; }

  void token(CannedReply reply) { server_.set_reply("/api/oauth2/token", std::move(reply)); }
  void organizations(CannedReply reply) { server_.set_reply("/rest/o", std::move(reply)); }
  void devices(CannedReply reply, std::string_view org = "org-1");
  void clients(std::uint64_t group_id, std::uint64_t device_id, CannedReply reply, std::string_view org = "org-1");
  void tunnels(std::uint64_t group_id, std::uint64_t device_id, CannedReply reply, std::string_view org = "org-1");

  // From now on each token request gets a token of its own, "tok-1",
  // "tok-2", ... (counting every token request so far), valid for an hour.
  void fresh_token_each_time();
  // Authorised requests that carry this token are answered 401, as the
  // service does for a revoked one.
  void revoke(std::string token);

  // Shorthands: 200 with this JSON body.
  void token_json(std::string body) { token(CannedReply{.body = std::move(body)}); }
  void devices_json(std::string body) { devices(CannedReply{.body = std::move(body)}); }

  std::vector<SeenRequest> requests() const { return server_.requests(); }
  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> request_lines() const;
  std::size_t token_requests() const { return server_.hits("/api/oauth2/token"); }
  std::size_t total_requests() const { return server_.total_hits(); }

 private:
  struct Tokens {
    std::mutex mutex;
    bool fresh_each_time = false;
    std::size_t issued = 0;
    std::set<std::string> revoked;
  };

  LoopbackHttpServer server_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
};

}  // namespace vantorelle::test
