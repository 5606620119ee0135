#pragma once
// The slate: the standby picture as a live stream on the slate group
// (239.192.254.1:19999), which slot pushes and return feeds send in place of
// a feed that is missing.
//
// One FFmpeg child loops slate-image.png of the data folder, scaled to fit
// 1920x1080 with its aspect ratio kept and centred on black, at 25 frames a
// second paced in real time, as H.264 (yuv420p, a key frame every second so
// that a receiver joining at any moment has a picture within a second) in
// MPEG-TS, in 1316-byte
// datagrams sent from the loopback interface. The picture is looked up
// afresh for every child; a child that ends (an unreadable or missing
// picture ends it at once) or cannot start is followed by a new one 2 s
// later, and a picture FFmpeg cannot decode (garbage, a truncated file) ends
// the child at once rather than leaving it spinning. Replacing the picture
// takes effect when the task is restarted.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantorelle {

// The FFmpeg arguments (prefix included) that loop `picture` onto
// `output_url`.
std::vector<std::string> slate_args(const std::string& picture, const std::string& output_url);

// The body of the named task "slate", on slate-image.png of data_folder and
// the transports program it finds there: runs until aborted, and its child
// dies with it. A failed start logs
// "slate generator failed to spawn ffmpeg ({program}): {error}"; a child's
// exit is not logged.
boost::asio::awaitable<void> slate_generator(std::filesystem::path data_folder);

}  // namespace vantorelle
