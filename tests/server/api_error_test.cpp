/*
 * Checks that each API error kind maps to its HTTP status and to a JSON body of the form {"error":
 * text}. A table of cases runs through to_response. A second test shows that quotes, backslashes,
 * newlines and non-UTF-8 bytes in the text still give valid JSON.
 */
#include "server/api_error.hpp"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(ApiErrorTest, StatusAndBodyFollowTheErrorKind) {
  struct Case {
    ApiError error;
    unsigned status;
    const char* body;
  } cases[] = {
      {ConfigError{ConfigError::Kind::NoFreeIndex, {}, {}, 0, {}}, 409,
       R"({"error":"no free site index available"})"},
      {ConfigError{ConfigError::Kind::NoFreeStationIndex, {}, {}, 0, {}}, 409,
       R"({"error":"no free station index available"})"},
      {ConfigError::site_not_found("site-4"), 404, R"({"error":"site 'site-4' not found"})"},
      {ConfigError::destination_not_found("vmix-1:4"), 404, R"({"error":"destination 'vmix-1:4' not found"})"},
      {ConfigError::station_not_found("vmix-9"), 404, R"({"error":"station 'vmix-9' not found"})"},
      {ConfigError::duplicate_source("vmix-2"), 409,
       R"({"error":"that source is already routed to another slot on station 'vmix-2'"})"},
      {ConfigError::routing_cycle("vmix-1", "vmix-2"), 409,
       R"({"error":"routing station 'vmix-2''s output into station 'vmix-1' would create a routing loop"})"},
      {ConfigError::port_conflict(12011, "vmix-3"), 409, R"({"error":"port 12011 conflicts with station 'vmix-3'"})"},
      {ConfigError::io("Permission denied (os error 13)"), 500,
       R"j({"error":"io error: Permission denied (os error 13)"})j"},
      {ConfigError::json("key must be a string"), 500, R"({"error":"json serialization error: key must be a string"})"},
      {NamedTaskError::not_found("site-3"), 404, R"({"error":"session 'site-3' not found"})"},
      {NamedTaskError::already_running("push_vmix-1:2"), 409,
       R"({"error":"session 'push_vmix-1:2' is already running"})"},
      {ApiError::forbidden("NDI isn't available on this install (discovery failed to initialize)"), 403,
       R"j({"error":"NDI isn't available on this install (discovery failed to initialize)"})j"},
  };
  for (const Case& c : cases) {
    // The expected body names the failing case in the gtest output.
    SCOPED_TRACE(c.body);
    const HttpResponse res = c.error.to_response();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST(ApiErrorTest, TextsAreEscapedAsJsonStrings) {
  // The quote, the backslash and the newline each come back as their JSON escape.
  EXPECT_EQ(ApiError::forbidden("say \"no\"\\\n").to_response().body(), R"({"error":"say \"no\"\\\n"})");
  // Bytes that are not UTF-8 never stop the answer.
  EXPECT_EQ(ApiError(ConfigError::site_not_found("a\xff")).to_response().body(),
            "{\"error\":\"site 'a\xEF\xBF\xBD' not found\"}");
}

}  // namespace
}  // namespace vantorelle
