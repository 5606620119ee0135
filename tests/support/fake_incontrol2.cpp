/*
 * Fakes a device-management REST service on a LoopbackHttpServer. The constructor sets default
 * replies for the token, organisation and device routes. The other setters script replies per
 * route through set_reply. A responder runs on each request: it issues numbered tokens when fresh
 * mode is on and answers 401 to bearer tokens marked revoked. Token state sits in a Tokens block
 * under its own mutex, shared with the responder through a copied shared_ptr.
 */
#include "support/fake_incontrol2.hpp"

namespace vantorelle::test {

namespace {

// For example, org "org-1", group 3 and device 7 give "/rest/o/org-1/g/3/d/7".
std::string device_path(std::string_view org, std::uint64_t group_id, std::uint64_t device_id) {
  return "/rest/o/" + std::string(org) + "/g/" + std::to_string(group_id) + "/d/" + std::to_string(device_id);
}

}  // namespace

FakeInControl2::FakeInControl2() {
  token_json(R"({"access_token":"tok-1","expires_in":3600})");
  organizations(CannedReply{.body = R"({"data":[{"id":"org-1","name":"Example"}]})"});
  devices_json(R"({"data":[]})");
  server_.set_responder([tokens = tokens_](const SeenRequest& request) -> std::optional<CannedReply> {
    std::lock_guard lock(tokens->mutex);
    if (request.target == "/api/oauth2/token") {
      // issued counts every token request, even before fresh mode is on. After two earlier
      // requests, the first fresh token is therefore "tok-3".
      ++tokens->issued;
      if (!tokens->fresh_each_time) return std::nullopt;
      return CannedReply{.body = R"({"access_token":"tok-)" + std::to_string(tokens->issued) +
                                 R"(","expires_in":3600})"};
    }
    const std::string bearer = request.header("Authorization");
    // substr(7) drops the "Bearer " prefix. This check covers every route except the token route.
    if (bearer.starts_with("Bearer ") && tokens->revoked.contains(bearer.substr(7))) {
      return CannedReply{.status = 401, .body = R"({"error":"invalid_token"})"};
    }
    return std::nullopt;
  });
}

void FakeInControl2::fresh_token_each_time() {
  std::lock_guard lock(tokens_->mutex);
  tokens_->fresh_each_time = true;
}

void FakeInControl2::revoke(std::string token) {
  std::lock_guard lock(tokens_->mutex);
  tokens_->revoked.insert(std::move(token));
}

void FakeInControl2::devices(CannedReply reply, std::string_view org) {
  server_.set_reply("/rest/o/" + std::string(org) + "/d", std::move(reply));
}

void FakeInControl2::clients(std::uint64_t group_id, std::uint64_t device_id, CannedReply reply, std::string_view org) {
  server_.set_reply(device_path(org, group_id, device_id) + "/client", std::move(reply));
}

void FakeInControl2::tunnels(std::uint64_t group_id, std::uint64_t device_id, CannedReply reply, std::string_view org) {
  server_.set_reply(device_path(org, group_id, device_id) + "/pepvpn/tunnel_stat", std::move(reply));
}

std::vector<std::string> FakeInControl2::request_lines() const {
  std::vector<std::string> lines;
  // Requests are listed in the order the server returns them.
  for (const SeenRequest& r : server_.requests()) lines.push_back(r.method + " " + r.target);
  return lines;
}

}  // namespace vantorelle::test
