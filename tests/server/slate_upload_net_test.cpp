// Replacing the slate picture: only an upload FFmpeg can read as the slate
// reads it takes the place of the picture the slate shows; anything else is
// refused with a reason and leaves that picture as it was.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api_error.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;

std::string picture(const fs::path& folder, const std::string& name, const std::string& colour) {
  const fs::path file = folder / name;
  const auto made = testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "color=c=" + colour + ":s=320x180", "-frames:v", "1", file.string()});
  if (made.exit_code != 0) throw std::runtime_error("cannot make " + file.string());
  return read_file(file);
}

// Uploads held while they are checked, left anywhere in the data folder.
// The slate makes and removes a work folder of its own there as it starts
// again on the new picture: a look that meets one going is taken again.
std::vector<fs::path> held_uploads(const fs::path& data_folder) {
  std::vector<fs::path> found;
  const bool looked = testing::eventually([&] {
    found.clear();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "upload.png") found.push_back(it->path());
    }
    return !ec;
  });
  EXPECT_TRUE(looked) << "the data folder could not be read";
  return found;
}

TEST(SlateUploadTest, OnlyAPictureTheSlateCanShowReplacesTheOneItShows) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const fs::path slate = api.data_folder() / "slate-image.png";
  const fs::path work = api.data_folder().parent_path().parent_path() / "pictures";
  fs::create_directories(work);
  const std::string png = picture(work, "a.png", "red");
  write_file(slate, picture(work, "first.png", "white"));
  const std::string refused =
      "The slate picture was not changed: the file isn't a PNG, JPEG, GIF or WebP picture that can be read.";

  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"a PNG", png, true},
      // Stored as slate-image.png all the same, and read by its content.
      {"a JPEG", picture(work, "b.jpg", "navy"), true},
      {"a GIF", picture(work, "c.gif", "green"), true},
      {"a WebP picture", picture(work, "d.webp", "blue"), true},
      {"text", "not a picture", false},
      {"nothing", "", false},
      {"a PNG cut short", png.substr(0, 300), false},
      {"a PNG signature and nothing else", png.substr(0, 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = read_file(slate);
    const HttpResponse res = api.request(http::verb::post, "/api/slate-image", c.bytes, "application/octet-stream");
    if (c.taken) {
      EXPECT_EQ(res.result_int(), 204u) << res.body();
      EXPECT_EQ(read_file(slate), c.bytes);
    } else {
      EXPECT_EQ(res.result_int(), 422u);
      EXPECT_EQ(res.body(), error_body(refused));
      EXPECT_EQ(read_file(slate), before);
    }
    EXPECT_TRUE(held_uploads(api.data_folder()).empty());
  }
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace vantorelle::test
