#include "srt_relay/slate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/atomic_file.hpp"
#include "common/expected.hpp"
#include "common/log.hpp"
#include "common/repeated_lines.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/fabric_publish.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

// Between a failed or ended start and the next: the relays' retry delay,
// kept here since the slate runs without a relay context.
constexpr auto kRestartDelay = std::chrono::seconds(2);
constexpr const char* kPictureName = "slate-image.png";

void log_spawn_failure(const std::string& program, const std::error_code& error) {
  std::string message = "slate generator failed to spawn ffmpeg (" + program + "): ";
  message += error.message();
  append_log(message);
}

constexpr std::string_view kWorkFolderPrefix = "slate-work-";

}  // namespace

Expected<SlateWorkFolder, std::error_code> SlateWorkFolder::make(const std::filesystem::path& data_folder) {
  std::string pattern = (data_folder / kWorkFolderPrefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(std::error_code(errno, std::system_category()));
  SlateWorkFolder folder;
  folder.path_ = pattern;
  folder.lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.lock_ < 0 || ::flock(folder.lock_, LOCK_EX | LOCK_NB) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  return folder;
}

SlateWorkFolder::SlateWorkFolder(SlateWorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}

SlateWorkFolder::~SlateWorkFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

std::optional<std::string> slate_picture_decoder(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "mjpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

namespace {

// How the slate's FFmpeg reads the picture: whole, as one image, by the
// decoder its first bytes call for (the file is slate-image.png whatever it
// holds, and by that name alone FFmpeg would take a JPEG for a broken PNG).
// A picture it cannot decode must end the child, so that the loop tries
// again later: left to itself FFmpeg keeps looping over a picture it cannot
// decode at full CPU and never exits, and the pipe demuxer it picks for a
// .png file hangs on a truncated one. "-xerror" ends it at the first
// decoding error, "-f image2" hands the whole file to the decoder, and
// "-pattern_type none" keeps image2 from reading '%' or '[' in the data
// folder's path as a sequence or glob pattern.
void add_picture_input(std::vector<std::string>& args, const std::string& picture,
                       const std::optional<std::string>& decoder, bool loop) {
  args.emplace_back("-xerror");
  if (loop) {
    args.emplace_back("-loop");
    args.emplace_back("1");
  }
  for (const char* a : {"-f", "image2", "-pattern_type", "none"}) args.emplace_back(a);
  if (decoder) {
    args.emplace_back("-c:v");
    args.push_back(*decoder);
  }
  args.emplace_back("-i");
  args.push_back(picture);
}

// The picture's first bytes, enough to tell its kind; empty when it cannot
// be read.
std::string picture_head(const std::filesystem::path& picture) {
  std::string head(12, '\0');
  const int fd = ::open(picture.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

}  // namespace

std::size_t remove_stale_slate_folders(const std::filesystem::path& data_folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kWorkFolderPrefix, 0) != 0) continue;
    std::error_code type_error;
    if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running generator (this run's, or another copy's) when the
    // lock is taken; removed while this side holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      if (std::filesystem::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::vector<std::string> slate_encode_args(const std::string& picture, const std::string& loop_file,
                                           const std::optional<std::string>& decoder) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  args.emplace_back("-y");
  add_picture_input(args, picture, decoder, /*loop=*/true);
  // One second: 25 frames that start with a key frame, so that the loop
  // has a key frame every second (x264's default is every 250 frames) and a
  // station that falls back to the slate shows a picture within a second.
  // No B-frames, so that each pass decodes on its own.
  for (const char* a : {"-vf", "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black",
                        "-r", "25", "-frames:v", "25", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                        "stillimage", "-bf", "0", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt",
                        "yuv420p", "-f", "mpegts"}) {
    args.emplace_back(a);
  }
  args.push_back(loop_file);
  return args;
}

std::vector<std::string> slate_loop_args(const std::string& loop_file, const std::string& output_url) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  for (const char* a : {"-re", "-stream_loop", "-1", "-i"}) args.emplace_back(a);
  args.push_back(loop_file);
  for (const char* a : {"-c", "copy", "-f", "mpegts"}) args.emplace_back(a);
  args.push_back(output_url);
  return args;
}

std::vector<std::string> slate_check_args(const std::string& picture, const std::optional<std::string>& decoder) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  add_picture_input(args, picture, decoder, /*loop=*/false);
  for (const char* a : {"-frames:v", "1", "-f", "null", "-"}) args.emplace_back(a);
  return args;
}

asio::awaitable<std::optional<SlatePictureProblem>> slate_picture_problem(std::filesystem::path data_folder,
                                                                          std::filesystem::path picture,
                                                                          std::optional<std::string> decoder,
                                                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = SlatePictureProblem::Kind;
  std::string program = resolve_transports_exe(data_folder);
  auto spawned = spawn_transports(program, data_folder, slate_check_args(picture.string(), decoder));
  if (!spawned) {
    co_return SlatePictureProblem{
        Kind::not_checked, "couldn't start ffmpeg (" + program + ") to check the file: " + spawned.error().message()};
  }
  // Owned here: a check that runs out of time, or is abandoned, kills it.
  ChildProcess child = std::move(*spawned);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (child.async_wait_exit() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return SlatePictureProblem{Kind::not_checked, "reading the file took longer than " +
                                                         std::to_string(limit.count() / 1000) + " s"};
  }
  if (!std::get<0>(outcome).success()) {
    co_return SlatePictureProblem{Kind::unreadable, "the file isn't a PNG, JPEG, GIF or WebP picture that can be read"};
  }
  co_return std::nullopt;
}

std::string slate_looper_url(std::uint16_t port, std::uint16_t from_port) {
  return "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316&localaddr=127.0.0.1&localport=" +
         std::to_string(from_port);
}

struct SlateChanges::Channel {
  explicit Channel(const asio::any_io_executor& executor) : pending(executor, 1) {}
  // Holds one change at most: more before the generator looks are one.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> pending;
};

SlateChanges::SlateChanges(const asio::any_io_executor& executor) : channel_(std::make_unique<Channel>(executor)) {}

SlateChanges::~SlateChanges() = default;

void SlateChanges::picture_changed() { (void)channel_->pending.try_send(boost::system::error_code()); }

bool SlateChanges::take() {
  return channel_->pending.try_receive([](boost::system::error_code) {});
}

asio::awaitable<void> SlateChanges::next() {
  auto [ec] = co_await channel_->pending.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel says a cancelled wait in its own words: the task's abort
  // (or a race this wait lost) must end it as an abort.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

// A looper on its way to the air or on it: the child, the folder that holds
// the second it sends, and the generator's port it sends to.
struct Looper {
  SlateWorkFolder folder;
  udp::socket input;
  ChildProcess child;
};

// The port a looper is to send to, taking nothing but what comes from the
// port it is to send from. Made before the child starts; a port that was
// free a moment ago and that another program takes meanwhile only makes the
// child fail to start sending, and it is tried again.
struct LooperPorts {
  udp::socket input;
  std::uint16_t port = 0;
  std::uint16_t child_port = 0;
};

Expected<LooperPorts, boost::system::error_code> open_looper_ports(const asio::any_io_executor& executor) {
  auto input = open_loopback_receiver(executor);
  if (!input) return unexpected(input.error());
  auto probe = open_loopback_receiver(executor);
  if (!probe) return unexpected(probe.error());
  boost::system::error_code ec;
  const udp::endpoint child = probe->local_endpoint(ec);
  if (!ec) probe->close(ec);
  if (!ec) input->connect(child, ec);
  udp::endpoint own;
  if (!ec) own = input->local_endpoint(ec);
  if (ec) return unexpected(ec);
  // A key frame arrives as a burst: room for it while the task is held up.
  give_receive_room(input->native_handle());
  return LooperPorts{std::move(*input), own.port(), child.port()};
}

// What goes out on the slate group: the generator's own sender, and the
// publisher that sends on it to the group's other readers and hands the
// datagrams in-process to the relays that watch the group.
struct SlateOutput {
  SlateOutput(DatagramPump& pump, udp::socket socket)
      : sender(std::move(socket)), publisher(pump, sender, MulticastGroup::slate()) {}

  void publish(std::span<const std::span<const std::byte>> datagrams) { publisher.publish(datagrams); }

  udp::socket sender;
  GroupPublisher publisher;
};

constexpr std::size_t kBurst = 32;

// Room for one burst of a looper's datagrams.
struct Burst {
  std::array<std::array<std::byte, kFabricDatagramMax>, kBurst> buffers{};
  std::array<std::span<const std::byte>, kBurst> datagrams{};
};

// The failures a pass of the generator says: each the first time, then at
// most once a minute while it goes on (the generator tries every 2 s).
struct SlateTrouble {
  RepeatedLines folder;
  RepeatedLines ports;
};

// Publishes what the looper has sent so far, without waiting. False when its
// port failed.
bool pass_on_queued(Looper& looper, SlateOutput& out, Burst& burst) {
  for (;;) {
    std::size_t n = 0;
    bool failed = false;
    while (n < kBurst) {
      auto got = receive_datagram_now(looper.input, burst.buffers[n]);
      if (!got) {
        failed = got.error() != asio::error::would_block;
        break;
      }
      burst.datagrams[n] = std::span<const std::byte>(burst.buffers[n]).first(*got);
      ++n;
    }
    if (n > 0) out.publish(std::span(burst.datagrams).first(n));
    if (failed) return false;
    if (n < kBurst) return true;
  }
}

// Publishes the looper's datagrams as they come; ends only when its port
// fails.
asio::awaitable<void> relay_looper(Looper& looper, SlateOutput& out, Burst& burst) {
  for (;;) {
    if (!pass_on_queued(looper, out, burst)) co_return;
    auto [ec] = co_await looper.input.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
  }
}

// Keeps the looper on air, if there is one, until cancelled.
asio::awaitable<void> keep_on_air(Looper* looper, SlateOutput& out, Burst& burst) {
  if (looper != nullptr) co_await relay_looper(*looper, out, burst);
  co_await wait_forever();
}

// Encodes the picture as it is now and starts its looper: the looper once
// its first datagram has come, none when a step failed (a failed start is
// logged; an encoding or a looper that ends is not).
asio::awaitable<std::unique_ptr<Looper>> bring_up(const std::filesystem::path& data_folder, std::string& program,
                                                  SlateTrouble& trouble) {
  using namespace asio::experimental::awaitable_operators;
  // The data folder is made again, as private as ever, when it has gone
  // missing.
  (void)make_private_folder(data_folder);
  const std::string picture = (data_folder / kPictureName).string();
  auto work = SlateWorkFolder::make(data_folder);
  if (!work) {
    trouble.folder.log("slate generator failed to make its work folder in " + data_folder.string() + ": " +
                       work.error().message());
    co_return nullptr;
  }
  trouble.folder.clear();
  const std::string loop_file = (work->path() / "slate.ts").string();

  // The picture is encoded once, for a second, and that second is sent over
  // and over: the slate costs next to nothing while it runs.
  const auto decoder = slate_picture_decoder(picture_head(picture));
  auto encoder = spawn_transports(program, data_folder, slate_encode_args(picture, loop_file, decoder));
  if (!encoder) {
    log_spawn_failure(program, encoder.error());
    co_return nullptr;
  }
  {
    ChildProcess child = std::move(*encoder);
    co_await await_child_exit(child);
    const auto status = child.try_wait();
    if (!status || !*status || !(*status)->success()) co_return nullptr;
  }

  auto ports = open_looper_ports(co_await asio::this_coro::executor);
  if (!ports) {
    trouble.ports.log("slate generator failed to open its loopback port: " + ports.error().message());
    co_return nullptr;
  }
  trouble.ports.clear();
  const std::string url = slate_looper_url(ports->port, ports->child_port);
  auto spawned = spawn_transports(program, data_folder, slate_loop_args(loop_file, url));
  if (!spawned) {
    log_spawn_failure(program, spawned.error());
    co_return nullptr;
  }
  auto looper = std::make_unique<Looper>(Looper{std::move(*work), std::move(ports->input), std::move(*spawned)});
  auto first = co_await race(looper->input.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                             await_child_exit(looper->child));
  if (first.index() != 0) co_return nullptr;
  const auto [ec] = std::get<0>(first);
  rethrow_if_aborted(ec);
  if (ec) co_return nullptr;
  co_return looper;
}

// Ends a looper that has gone off air.
asio::awaitable<void> retire(std::unique_ptr<Looper> looper) {
  if (looper) co_await kill_and_reap(looper->child);
}

asio::awaitable<std::unique_ptr<SlateOutput>> open_output() {
  const auto executor = co_await asio::this_coro::executor;
  RepeatedLines failures;
  for (;;) {
    auto sender = create_multicast_sender(executor);
    if (sender) co_return std::make_unique<SlateOutput>(datagram_pump(executor), std::move(*sender));
    failures.log("slate generator failed to open its sender socket: " + sender.error().message());
    co_await pause(kRestartDelay);
  }
}

}  // namespace

asio::awaitable<void> slate_generator(std::filesystem::path data_folder, std::shared_ptr<SlateChanges> changes) {
  using namespace asio::experimental::awaitable_operators;
  std::string program = resolve_transports_exe(data_folder);
  const std::unique_ptr<SlateOutput> output = co_await open_output();
  SlateOutput& out = *output;
  auto burst = std::make_unique<Burst>();
  SlateTrouble trouble;
  std::unique_ptr<Looper> on_air;
  for (;;) {
    // The picture as it is from here on is brought up, while the one on air
    // keeps the group fed. A change meanwhile starts it again on the latest.
    (void)changes->take();
    auto brought = co_await race(bring_up(data_folder, program, trouble) ||
                                 keep_on_air(on_air.get(), out, *burst) || changes->next());
    if (brought.index() == 2) continue;
    if (brought.index() == 0 && std::get<0>(brought)) {
      // The switch, between two datagrams: nothing of the old looper is
      // published from here on.
      std::unique_ptr<Looper> old = std::exchange(on_air, std::move(std::get<0>(brought)));
      (void)pass_on_queued(*on_air, out, *burst);
      co_await retire(std::move(old));
      auto running = co_await race(relay_looper(*on_air, out, *burst) || await_child_exit(on_air->child) ||
                                   changes->next());
      if (running.index() == 2) continue;
      // The looper ended: nothing is on air until the next one sends.
      co_await retire(std::move(on_air));
    }
    // Again 2 s later, or at once for a new picture; the looper on air, if
    // any, sends meanwhile.
    co_await race(keep_on_air(on_air.get(), out, *burst) || pause(kRestartDelay) || changes->next());
  }
}

}  // namespace vantorelle
