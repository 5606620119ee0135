/*
 * Checks that the dashboard assets built into the program match the web build's output on disk,
 * byte for byte and by SHA-256 digest, and that looking them up and serving them over HTTP follow
 * exact rules. The helpers read the build directory into a map keyed by relative path and find a
 * table path by its prefix and suffix, since the build puts a varying part in its asset names.
 * They also send one request through the gateway's route table on a fresh io_context. Each test
 * then compares what the table, `get_asset`, the served responses or `frontend_content_type` give
 * against those files.
 */
#include "server/frontend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/sha256_hex.hpp"
#include "server/route_table.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_file;

// The dashboard build's own output, by path relative to its root.
std::map<std::string, std::string> built_files() {
  // An ordered map, so the files come out sorted by path in the same order the table is checked
  // for.
  std::map<std::string, std::string> files;
  const fs::path root = VANTORELLE_WEB_DIST;
  // Recurses into subdirectories such as `assets/`, and keeps only regular files as keys.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // `generic_string` gives forward slashes on every platform, so keys such as
    // `assets/index-….js` match the table's paths.
    if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  }
  return files;
}

// Copies the asset's bytes into a string, so gtest can compare them with the file's contents and
// print both on a mismatch.
std::string text(const EmbeddedAsset& a) { return {reinterpret_cast<const char*>(a.data.data()), a.data.size()}; }

// Gives the first table path with both the prefix and the suffix, in table order, or an empty
// string when none has them.
std::string named_like(std::string_view prefix, std::string_view suffix) {
  for (const auto& a : frontend_assets()) {
    // The prefix and suffix must match at the ends, so `assets/index-` with `.js` finds the hashed
    // script and never the stylesheet.
    if (a.path.starts_with(prefix) && a.path.ends_with(suffix)) return std::string(a.path);
  }
  // Callers check for an empty result, so a missing asset fails an expectation rather than
  // throwing.
  return {};
}

// The gateway's route table with only the dashboard fallback bound: API
// routes exist (and answer 501), every other path reaches serve_frontend.
HttpResponse request(http::verb method, const std::string& target) {
  // Every other handler is left unset, yet the table still binds the API paths, which is why
  // `/api/...` targets below come back as 404s.
  ApiHandlers handlers;
  handlers.serve_frontend = [](HttpRequest r, PathParams) -> asio::awaitable<HttpResponse> {
    co_return serve_frontend(r.target());
  };
  // Built anew on each call, so no state carries from one request to the next.
  const Router router = build_route_table(std::move(handlers));
  asio::io_context io;
  // `use_future` hands the coroutine's result, or any exception it throws, to `f`.
  auto f = asio::co_spawn(io, router.handle(HttpRequest{method, target, 11}), asio::use_future);
  // `run` returns once the single coroutine has finished, so `get` never blocks.
  io.run();
  // A handler exception is rethrown here and fails the test that sent the request.
  return f.get();
}

// The table must hold exactly the four built files, sorted by path, each with identical bytes, a
// matching digest and a modification time.
TEST(FrontendTest, EmbedsExactlyTheBuiltFilesSortedWithTheirDigests) {
  const auto files = built_files();
  const auto table = frontend_assets();
  // Checked before the map comparison, so a build that emits extra or fewer files fails here
  // first.
  ASSERT_EQ(table.size(), 4u);
  ASSERT_EQ(files.size(), table.size());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const EmbeddedAsset* a = get_asset(path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text(*a), bytes);
    std::string digest;
    // Renders the raw 32-byte digest as lowercase hex for comparison: a byte 0x0a becomes "0a".
    // `two` has room for the terminator that `snprintf` writes.
    for (unsigned char c : a->sha256) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      digest += two;
    }
    EXPECT_EQ(digest, testing::sha256_hex(bytes));
    EXPECT_TRUE(a->last_modified.has_value());
  }
  EXPECT_TRUE(files.contains("index.html"));
  EXPECT_TRUE(files.contains("favicon.svg"));
  EXPECT_FALSE(named_like("assets/index-", ".js").empty());
  EXPECT_FALSE(named_like("assets/index-", ".css").empty());
}

// Only backslashes are read as slashes. Every other variant in the list, such as a leading slash,
// another case, a trailing dot or slash, `.` or `..` segments or a percent escape, must miss.
TEST(FrontendTest, LookupIsExactAfterReadingBackslashesAsSlashes) {
  const std::string css = named_like("assets/index-", ".css");
  std::string backslashed = css;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_NE(get_asset(backslashed), nullptr);
  // Equal pointers show the backslashed path reaches the very same table entry, not a second copy
  // of it.
  EXPECT_EQ(get_asset(backslashed), get_asset(css));
  for (const char* missing : {"", "/index.html", "index.htm", "index.html.", "INDEX.HTML", "assets", "a", "zzz",
                              "favicon.svg/", "./index.html", "assets/../index.html", "favicon%2Esvg"}) {
    // Prints the failing path, since the loop would otherwise report only its line.
    EXPECT_EQ(get_asset(missing), nullptr) << missing;
  }
}

// Every method and target is run through the route table and checked for status, exact body bytes,
// content type and the exact number of header fields.
TEST(FrontendTest, ServesEveryPathTheRouterLeavesByItsRules) {
  const auto files = built_files();
  const std::string js = named_like("assets/index-", ".js");
  const std::string css = named_like("assets/index-", ".css");
  std::string upper_css = css;
  // An upper-cased asset name must miss, since lookup is case-sensitive.
  std::transform(upper_css.begin(), upper_css.end(), upper_css.begin(), ::toupper);

  struct Case {
    http::verb method;
    std::string target;
    std::string file;  // empty: 404
    std::string type;
  };
  // The query string is cut before lookup, so a path inside the query (`x=/favicon.svg`) is never
  // served. Any run of leading slashes is dropped, and an empty or bare-slash target gives
  // `index.html`. The method does not matter.
  const std::vector<Case> cases = {
      {http::verb::get, "/", "index.html", "text/html"},
      {http::verb::get, "/index.html", "index.html", "text/html"},
      {http::verb::get, "/?view=diagnostics&x=/favicon.svg", "index.html", "text/html"},
      {http::verb::get, "", "index.html", "text/html"},
      {http::verb::get, "///", "index.html", "text/html"},
      {http::verb::get, "//favicon.svg", "favicon.svg", "image/svg+xml"},
      {http::verb::get, "////favicon.svg?x", "favicon.svg", "image/svg+xml"},
      {http::verb::get, "/" + js, js, "text/javascript"},
      {http::verb::get, "/" + css, css, "text/css"},
      {http::verb::post, "/favicon.svg", "favicon.svg", "image/svg+xml"},
      {http::verb::delete_, "/favicon.svg", "favicon.svg", "image/svg+xml"},
      {http::verb::put, "/index.html", "index.html", "text/html"},
      {http::verb::get, "/" + upper_css, "", ""},
      {http::verb::get, "/Index.html", "", ""},
      {http::verb::get, "/assets", "", ""},
      {http::verb::get, "/assets/", "", ""},
      {http::verb::get, "/favicon.svg/", "", ""},
      {http::verb::get, "/index.html/", "", ""},
      {http::verb::get, "/assets/index-00000000.js", "", ""},
      {http::verb::get, "/diagnostics", "", ""},
      {http::verb::get, "/operate/", "", ""},
      {http::verb::get, "/assets/../index.html", "", ""},
      {http::verb::get, "/api/nothing", "", ""},
      {http::verb::post, "/api/sites/x/nothing", "", ""},
      {http::verb::get, "/api/", "", ""},
      {http::verb::get, "/api/state/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const HttpResponse res = request(c.method, c.target);
    // Counts the header fields themselves: a served file carries only Content-Type (1), and a 404
    // carries none (0).
    const auto headers = std::distance(res.base().begin(), res.base().end());
    if (c.file.empty()) {
      EXPECT_EQ(res.result(), http::status::not_found);
      EXPECT_EQ(res.body(), "");
      EXPECT_EQ(headers, 0);
    } else {
      EXPECT_EQ(res.result(), http::status::ok);
      // Compares against the bytes on disk, through `files.at`, which throws if a case names a
      // file the build lacks.
      EXPECT_EQ(res.body().bytes(), files.at(c.file));
      EXPECT_EQ(res[http::field::content_type], c.type);
      EXPECT_EQ(headers, 1);
    }
  }
}

// Only the text after the final dot of the final path segment decides the type. Unknown
// extensions, no extension, or a dot only in a directory name all give application/octet-stream.
TEST(FrontendTest, ContentTypeFollowsTheLastExtension) {
  EXPECT_EQ(frontend_content_type("index.html"), "text/html");
  EXPECT_EQ(frontend_content_type("a.b.css"), "text/css");
  EXPECT_EQ(frontend_content_type("x.png.js"), "text/javascript");
  EXPECT_EQ(frontend_content_type("favicon.svg"), "image/svg+xml");
  EXPECT_EQ(frontend_content_type("README"), "application/octet-stream");
  EXPECT_EQ(frontend_content_type("notes.txt2"), "application/octet-stream");
  EXPECT_EQ(frontend_content_type("dir.css/file"), "application/octet-stream");
}

}  // namespace
}  // namespace vantorelle
