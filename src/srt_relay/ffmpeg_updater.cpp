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
#include "common/http_client.hpp"
#include "common/json_reader.hpp"
#include "common/outside_services.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace fs = std::filesystem;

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

bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the whole content to path (created or truncated) with the given
// mode and flushes it to disk. The error is the failing step's text.
std::optional<std::string> write_durable(const fs::path& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return "couldn't create " + path.string() + ": " + errno_text(errno);
  std::optional<std::string> error;
  // A umask must not strip the execute bits the program needs.
  if (::fchmod(fd, mode) != 0) {
    error = "couldn't set the mode of " + path.string() + ": " + errno_text(errno);
  } else if (!write_all(fd, content.data(), content.size())) {
    error = "couldn't write " + path.string() + ": " + errno_text(errno);
  } else if (::fsync(fd) != 0) {
    error = "couldn't flush " + path.string() + ": " + errno_text(errno);
  }
  if (::close(fd) != 0 && !error) error = "couldn't close " + path.string() + ": " + errno_text(errno);
  return error;
}

// The checked body becomes the cached program, then its sidecar.
std::optional<std::string> install_program(const fs::path& folder, std::string_view body, std::string_view digest) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "couldn't create " + folder.string() + ": " + ec.message();
  const fs::path tmp = folder / kTransportsTempName;
  const fs::path exe = folder / kTransportsExeName;
  if (auto error = write_durable(tmp, body, 0755)) return error;
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    return "couldn't replace " + exe.string() + ": " + errno_text(errno);
  }
  // Replaced whole through a temporary file, so a crash never leaves a
  // half-written digest.
  const fs::path sidecar = folder / kTransportsSidecarName;
  if (auto written = write_file_atomically(sidecar, digest); !written) {
    return "couldn't write " + sidecar.string() + ": " + written.error().message();
  }
  return std::nullopt;
}

void check_and_update(const UpdaterSettings& settings) {
  if (!settings.server_base) {
    log_line("couldn't check for an update, staying on the current copy: no update server is configured");
    return;
  }

  auto manifest_client = HttpClient::create({settings.timeout, settings.max_manifest_bytes, false, settings.stop});
  if (!manifest_client) {
    log_line("couldn't build an HTTP client, skipping the update check: " + manifest_client.error().message);
    return;
  }

  const fs::path& folder = settings.data_folder;

  auto reply = manifest_client->get(join_url(*settings.server_base, kUpdateManifestPath));
  std::optional<std::string> check_failure;
  std::string wanted;
  // Abandoned because the gateway is stopping: the check did not fail, it
  // just never ends, so it says nothing.
  if (!reply && reply.error().kind == HttpErrorKind::Cancelled) return;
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
    return;
  }

  std::error_code ec;
  if (fs::exists(folder / kTransportsExeName, ec) && read_cached_transports_sha256(folder) == wanted) {
    log_line("cached vantorelle-transports.exe is already up to date");
    return;
  }

  log_line("downloading an updated vantorelle-transports.exe...");
  auto download_failed = [](const std::string& reason) {
    log_line("update download failed, keeping whatever was already cached: " + reason);
  };

  auto program_client = HttpClient::create({settings.timeout, settings.max_program_bytes, false, settings.stop});
  if (!program_client) return download_failed(program_client.error().message);
  auto program = program_client->get(join_url(*settings.server_base, kUpdateProgramPath));
  if (!program && program.error().kind == HttpErrorKind::Cancelled) return;
  if (!program) return download_failed(program.error().message);
  if (!program->is_success()) return download_failed("download returned " + program->status_text());

  const std::string computed = sha256_hex(program->body);
  if (computed != wanted) {
    return download_failed("downloaded content's sha256 (" + computed + ") didn't match the manifest's (" + wanted +
                           ") -- discarding");
  }
  if (auto error = install_program(folder, program->body, computed)) return download_failed(*error);
  log_line("cached vantorelle-transports.exe updated");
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

void run_update_check(const UpdaterSettings& settings) {
  try {
    check_and_update(settings);
  } catch (const std::bad_alloc&) {
    log_line("update download failed, keeping whatever was already cached: out of memory");
  } catch (const std::exception& e) {
    log_line(std::string("update download failed, keeping whatever was already cached: ") + e.what());
  }
}

}  // namespace vantorelle
