#include "srt_relay/ffmpeg_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/runtime.hpp"
#include "common/http_client.hpp"
#include "common/json_reader.hpp"
#include "common/outside_services.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "common/whole_file.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogPrefix = "ffmpeg_updater: ";

void log_line(std::string_view text) {
  std::string line(kLogPrefix);
  line += text;
  append_log(line);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// The temporary file being written: removed unless kept.
class TemporaryProgram {
 public:
  explicit TemporaryProgram(fs::path path) : path_(std::move(path)) {}
  TemporaryProgram(const TemporaryProgram&) = delete;
  TemporaryProgram& operator=(const TemporaryProgram&) = delete;
  ~TemporaryProgram() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }

  // A fresh file: whatever lay there (a link someone left, say) is removed
  // first, so the download never writes through it.
  std::optional<std::string> open() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return "couldn't remove " + path_.string() + ": " + errno_text(errno);
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0700);
    if (fd_ < 0) return "couldn't create " + path_.string() + ": " + errno_text(errno);
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view piece) {
    if (const auto ec = write_fully(fd_, piece)) return "couldn't write " + path_.string() + ": " + ec.message();
    return std::nullopt;
  }
  // Made runnable (whatever the umask) and flushed to disk, then closed.
  std::optional<std::string> finish() {
    std::optional<std::string> error;
    if (::fchmod(fd_, 0755) != 0) {
      error = "couldn't set the mode of " + path_.string() + ": " + errno_text(errno);
    } else if (::fsync(fd_) != 0) {
      error = "couldn't flush " + path_.string() + ": " + errno_text(errno);
    }
    if (::close(fd_) != 0 && !error) error = "couldn't close " + path_.string() + ": " + errno_text(errno);
    fd_ = -1;
    return error;
  }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

void download_failed(const std::string& reason) {
  log_line("update download failed, keeping whatever was already cached: " + reason);
}

// Fetches the manifest and, when the cached copy is not current, the
// program into the temporary file beside it. Its digest when that file
// holds exactly what the manifest promised; none when the check ended here
// (each such end has logged its line, except a stop).
std::optional<std::string> fetch_program(const UpdaterSettings& settings) {
  if (!settings.server_base) {
    log_line("couldn't check for an update, staying on the current copy: no update server is configured");
    return std::nullopt;
  }
  auto base = check_service_address(*settings.server_base);
  if (!base) {
    // The address itself is not logged: a refused one may carry a password.
    log_line("couldn't check for an update, staying on the current copy: the update server address is refused: " +
             base.error());
    return std::nullopt;
  }

  auto manifest_client = HttpClient::create({settings.timeout, settings.max_manifest_bytes, false, settings.stop});
  if (!manifest_client) {
    log_line("couldn't build an HTTP client, skipping the update check: " + manifest_client.error().message);
    return std::nullopt;
  }

  const fs::path& folder = settings.data_folder;

  auto reply = manifest_client->get(join_url(*base, kUpdateManifestPath));
  std::optional<std::string> check_failure;
  std::string wanted;
  // Abandoned because the gateway is stopping: the check did not fail, it
  // just never ends, so it says nothing.
  if (!reply && reply.error().kind == HttpErrorKind::Cancelled) return std::nullopt;
  if (!reply) {
    const HttpError& e = reply.error();
    check_failure = e.kind == HttpErrorKind::TooLarge || e.while_reading_body
                        ? "manifest wasn't valid JSON: " + e.message
                        : e.message;
  } else if (!reply->is_success()) {
    check_failure = "manifest fetch returned " + reply->status_text();
  } else if (auto manifest = parse_update_manifest(reply->body); !manifest) {
    check_failure = "manifest wasn't valid JSON: " + manifest.error();
  } else {
    wanted = ascii_lower(std::move(manifest->sha256));
  }
  if (check_failure) {
    log_line("couldn't check for an update, staying on the current copy: " + *check_failure);
    return std::nullopt;
  }

  std::error_code ec;
  if (fs::exists(folder / kTransportsExeName, ec) && read_cached_transports_sha256(folder) == wanted) {
    log_line("cached vantorelle-transports.exe is already up to date");
    return std::nullopt;
  }

  log_line("downloading an updated vantorelle-transports.exe...");
  if (const auto ec = make_private_folder(folder)) {
    download_failed("couldn't create " + folder.string() + ": " + ec.message());
    return std::nullopt;
  }
  // Whoever could swap the file between our write and its trial run would
  // have us run their code.
  if (auto why = folder_trust_refusal(folder)) {
    download_failed("nothing is downloaded into " + folder.string() + ": " + *why);
    return std::nullopt;
  }
  auto program_client = HttpClient::create({settings.timeout, settings.max_program_bytes, false, settings.stop});
  if (!program_client) {
    download_failed(program_client.error().message);
    return std::nullopt;
  }
  TemporaryProgram tmp(folder / kTransportsTempName);
  if (auto error = tmp.open()) {
    download_failed(*error);
    return std::nullopt;
  }
  Sha256 digest;
  const BodySink sink = [&tmp, &digest](std::string_view piece) {
    digest.update(piece);
    return tmp.write(piece);
  };
  auto program = program_client->get_streamed(join_url(*base, kUpdateProgramPath), sink);
  if (!program && program.error().kind == HttpErrorKind::Cancelled) return std::nullopt;
  if (!program) {
    download_failed(program.error().message);
    return std::nullopt;
  }
  if (!program->is_success()) {
    download_failed("download returned " + program->status_text());
    return std::nullopt;
  }
  const std::string computed = digest.finish_hex();
  if (computed != wanted) {
    download_failed("downloaded content's sha256 (" + computed + ") didn't match the manifest's (" + wanted +
                    ") -- discarding");
    return std::nullopt;
  }
  if (auto error = tmp.finish()) {
    download_failed(*error);
    return std::nullopt;
  }
  tmp.keep();
  return computed;
}

// The tried copy becomes the cached program, then its sidecar.
void install_program(const fs::path& folder, const std::string& digest) {
  const fs::path tmp = folder / kTransportsTempName;
  const fs::path exe = folder / kTransportsExeName;
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    return download_failed("couldn't replace " + exe.string() + ": " + errno_text(errno));
  }
  // Replaced whole through a temporary file, so a crash never leaves a
  // half-written digest.
  const fs::path sidecar = folder / kTransportsSidecarName;
  if (auto written = write_file_atomically(sidecar, digest); !written) {
    return download_failed("couldn't write " + sidecar.string() + ": " + written.error().message());
  }
  log_line("cached vantorelle-transports.exe updated");
}

// Any failure of a step ends the check with one line.
template <class F>
void guarded(F&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    download_failed("out of memory");
  } catch (const std::exception& e) {
    download_failed(e.what());
  }
}

}  // namespace

template <>
struct json::Decoder<UpdateManifest> {
  static void decode(Reader& r, UpdateManifest& v) {
    static const Record<UpdateManifest> record =
        Record<UpdateManifest>("UpdateManifest").required("sha256", &UpdateManifest::sha256);
    record.decode(r, v);
  }
};

Expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
  auto manifest = json::decode<UpdateManifest>(body);
  if (!manifest) return unexpected(manifest.error().text_with_path());
  return std::move(*manifest);
}

std::optional<std::string> read_cached_transports_sha256(const fs::path& folder) {
  std::ifstream in(folder / kTransportsSidecarName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto trimmed = trim_unicode_space(content);
  if (!trimmed) return std::nullopt;
  return ascii_lower(std::move(*trimmed));
}

asio::awaitable<void> run_update_check(UpdaterSettings settings, asio::thread_pool& pool) {
  auto fetch = [&settings]() -> std::optional<std::string> {
    std::optional<std::string> digest;
    guarded([&] { digest = fetch_program(settings); });
    return digest;
  };
  const std::optional<std::string> digest = co_await run_blocking(pool, std::move(fetch));
  if (!digest) co_return;

  const fs::path tmp = settings.data_folder / kTransportsTempName;
  std::optional<FfmpegTrialFailure> failure;
  try {
    failure = co_await check_runs_as_ffmpeg(tmp, settings.probe_limit);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = FfmpegTrialFailure{e.what()};
  } catch (const std::exception& e) {
    failure = FfmpegTrialFailure{e.what()};
  }

  // An untried program is not kept: the cached copy stays, and with its
  // sidecar unchanged the next start downloads the update and tries it again.
  auto finish = [&settings, &failure, &digest, tmp] {
    guarded([&] {
      if (!failure) return install_program(settings.data_folder, *digest);
      ::unlink(tmp.c_str());
      if (failure->timed_out) {
        download_failed("the trial run of the downloaded program timed out (" + failure->reason +
                        "): the machine is too busy to tell whether it works -- trying again at the next start");
      } else {
        download_failed("the downloaded program doesn't run as FFmpeg (" + failure->reason + ") -- discarding");
      }
    });
  };
  co_await run_blocking(pool, std::move(finish));
}

}  // namespace vantorelle
