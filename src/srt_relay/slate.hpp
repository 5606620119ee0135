#pragma once
// The slate: the standby picture as a live stream on the slate group
// (239.192.254.1:19999), which slot pushes and return feeds send in place of
// a feed that is missing.
//
// The picture, slate-image.png of the data folder, scaled to fit 1920x1080
// with its aspect ratio kept and centred on black, is encoded once into one
// second of H.264 (yuv420p, 25 frames starting with a key frame) in MPEG-TS,
// in a private folder of the process; a second FFmpeg child, the looper,
// then sends that second over and over, paced in real time, in 1316-byte
// datagrams from the loopback interface. The looper sends to a loopback port
// of the generator's own, which takes datagrams from that child's port
// alone; the generator publishes them on the slate group the way the UDP
// ingest publishes a site's group (in-process to the relays that watch it,
// with no kernel hop). Receivers get a 25 fps stream with a key frame every
// second, so that one joining at any moment has a picture within a second,
// and the slate costs next to nothing while nobody shows it.
//
// A new picture (SlateChanges) is encoded and its looper started beside the
// one on air, which goes on feeding the group meanwhile; the group switches
// to the new looper between two datagrams, when its first one has come, and
// the old one is ended. So a picture change never takes the slate off air,
// and one that cannot be shown leaves the old picture on air. Only one
// looper's datagrams are ever published at a time.
//
// The encoded second lives in a work folder of its own in the data folder
// ("slate-work-" and a random suffix), locked while in use; one that cannot
// be made is logged (once, then once a minute while it goes on) and tried
// again 2 s later. The picture is looked up afresh for every encoding; an
// encoding that fails (an unreadable, missing or undecodable picture ends it
// at once rather than leaving it spinning), a looper that ends, or a
// child that cannot start is followed by a new start 2 s later, or at once
// when the picture changes again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"

namespace vantorelle {

// The FFmpeg arguments (prefix included) that encode one second of
// `picture` into `loop_file`, and those that send `loop_file` over and over
// onto `output_url`.
std::vector<std::string> slate_encode_args(const std::string& picture, const std::string& loop_file,
                                           const std::optional<std::string>& decoder);

// The FFmpeg decoder the slate reads a picture with, from its first bytes:
// "png", "mjpeg", "gif" or "webp"; none for anything else (which FFmpeg then
// reads as a PNG, by the file's name).
std::optional<std::string> slate_picture_decoder(std::string_view first_bytes);

// The FFmpeg arguments that decode one frame of `picture` as the slate's
// encoding reads it, writing nothing.
std::vector<std::string> slate_check_args(const std::string& picture, const std::optional<std::string>& decoder);

// Why the slate cannot be said to show a picture file.
struct SlatePictureProblem {
  enum class Kind {
    // FFmpeg read the file and could not decode it: the file is at fault.
    unreadable,
    // The gateway could not tell: FFmpeg could not be started, or did not
    // finish within the limit (a busy machine, or a reader that hangs).
    not_checked,
  };
  Kind kind;
  // Why, as the end of a sentence ("the file isn't a ... picture that can
  // be read", "reading the file took longer than 10 s").
  std::string text;
};

// Whether the slate can show the picture file: FFmpeg (the transports
// program found in data_folder) decodes it as the slate would, within
// `limit`. None when it can; else why not. The child is killed if the time
// runs out or the caller is aborted.
boost::asio::awaitable<std::optional<SlatePictureProblem>> slate_picture_problem(std::filesystem::path data_folder,
                                                                                 std::filesystem::path picture,
                                                                                 std::optional<std::string> decoder,
                                                                                 std::chrono::milliseconds limit);

// A folder of the slate's own in the data folder ("slate-work-" and a random
// suffix), kept locked while the object lives and removed with it. A folder
// nobody holds locked was left by a run that ended without removing it.
class SlateWorkFolder {
 public:
  static Expected<SlateWorkFolder, std::error_code> make(const std::filesystem::path& data_folder);
  SlateWorkFolder(SlateWorkFolder&& other) noexcept;
  SlateWorkFolder& operator=(SlateWorkFolder&&) = delete;
  ~SlateWorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  SlateWorkFolder() = default;

  std::filesystem::path path_;
  int lock_ = -1;
};
std::vector<std::string> slate_loop_args(const std::string& loop_file, const std::string& output_url);

// Where a looper sends: "udp://127.0.0.1:{port}?pkt_size=1316&localaddr=127.0.0.1&localport={from_port}",
// the generator's loopback port, from a port the generator chose, so that it
// can tell its own child's datagrams from anything else.
std::string slate_looper_url(std::uint16_t port, std::uint16_t from_port);

// Tells the slate generator that slate-image.png has been replaced. Shared
// between the generator and whoever changes the picture; any thread may
// call picture_changed. Changes made before the generator looks count as
// one: it then encodes the picture as it is on disk at that moment.
class SlateChanges {
 public:
  explicit SlateChanges(const boost::asio::any_io_executor& executor);
  ~SlateChanges();
  SlateChanges(const SlateChanges&) = delete;
  SlateChanges& operator=(const SlateChanges&) = delete;

  void picture_changed();

  // The generator's side: whether a change came since it last looked (and
  // it now has), and a wait that completes, taking it, once one comes (at
  // once when one is there).
  bool take();
  boost::asio::awaitable<void> next();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// The body of the named task "slate", on slate-image.png of data_folder and
// the transports program it finds there: runs until aborted, and its
// children die with it. Each change told through `changes` brings the
// picture then on disk on air as described above. A failed start logs
// "slate generator failed to spawn ffmpeg ({program}): {error}"; a child's
// exit is not logged.
boost::asio::awaitable<void> slate_generator(std::filesystem::path data_folder,
                                             std::shared_ptr<SlateChanges> changes);

// Removes the slate work folders in data_folder that no running generator
// holds: those of runs that ended without cleaning up. Folders in use, by
// this process or another copy, are left alone. Returns how many went.
std::size_t remove_stale_slate_folders(const std::filesystem::path& data_folder);

}  // namespace vantorelle
