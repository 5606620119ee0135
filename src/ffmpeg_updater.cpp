/*
 * Checks an update server for a newer transports program and caches it in the data directory.
 * run_update_check wraps check_and_update and turns a thrown std::exception into a log line.
 * check_and_update fetches the manifest, reads it with parse_update_manifest (a SAX handler that
 * keeps only the sha256 record) and compares the lowercased digest with the sidecar that
 * read_cached_transports_sha256 reads. It downloads only on a mismatch and installs the body only
 * when the body's own SHA-256 equals the manifest's. The program is renamed into place from a
 * temporary file, then the digest is written to the sidecar through its own renamed temporary.
 * Each failure path logs one line and returns.
 */
#include "ffmpeg_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/outside_services.hpp"
#include "common/sha256.hpp"
#include "config/data_dir.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogPrefix = "ffmpeg_updater: ";

// Every message from this file carries the prefix.
void log_line(std::string_view text) {
  std::string line(kLogPrefix);
  line += text;
  append_log(line);
}

// Only A to Z change, so UTF-8 bytes pass through untouched. Both the manifest digest and the
// sidecar are lowercased, so uppercase hex on either side still compares equal.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  // Example: bytes E2 80 A8 give len 3 and cp 0x2; then (0x2 << 6) | 0x00 = 0x80, then (0x80 << 6)
  // | 0x28 = 0x2028. That is at least 0x800, so the sequence is valid (a line separator).
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: C0 80 decodes to 0, below the minimum of 0x80, so this overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode White_Space, so that a digest pasted in by hand with any kind of
// blank around it still reads back as the digest.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing white space; none when it is not
// valid UTF-8.
std::optional<std::string> trim_utf8(std::string_view s) {
  // first stays npos until a non-space is seen. end follows the end of the last non-space
  // sequence, so trailing blanks drop out without a second pass.
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(s, i, cp);
    // One bad byte anywhere rejects the whole text. The sidecar then reads as absent, and the
    // cached copy is treated as out of date.
    if (len == 0) return std::nullopt;
    if (!is_unicode_space(cp)) {
      if (first == std::string_view::npos) first = i;
      end = i + len;
    }
    i += len;
  }
  // Text made only of blanks gives an empty string, not none.
  if (first == std::string_view::npos) return std::string();
  return std::string(s.substr(first, end - first));
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Partial writes advance the pointer, and EINTR retries. A zero-byte write sets errno to EIO, so
// the caller's errno_text has a cause to print.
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
  // O_TRUNC overwrites any leftover temporary file from an earlier run.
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
  // close runs after any failure too, but its error is kept only when no earlier step failed, so
  // the first failing step is reported.
  if (::close(fd) != 0 && !error) error = "couldn't close " + path.string() + ": " + errno_text(errno);
  return error;
}

// The sidecar is replaced through a private temporary file renamed over it,
// so a crash never leaves a half-written digest.
std::optional<std::string> write_sidecar(const fs::path& folder, std::string_view digest) {
  const fs::path sidecar = folder / kTransportsSidecarName;
  // mkostemp fills in the XXXXXX in place, which is why the path is a writable std::string.
  std::string tmp = (folder / ("." + std::string(kTransportsSidecarName) + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "couldn't create a temporary file in " + folder.string() + ": " + errno_text(errno);
  std::optional<std::string> error;
  if (!write_all(fd, digest.data(), digest.size())) {
    error = "couldn't write " + sidecar.string() + ": " + errno_text(errno);
  } else if (::fsync(fd) != 0) {
    error = "couldn't flush " + sidecar.string() + ": " + errno_text(errno);
  }
  if (::close(fd) != 0 && !error) error = "couldn't close " + sidecar.string() + ": " + errno_text(errno);
  // The rename happens only once the digest is flushed. Since the temporary file is in the same
  // folder, the sidecar is replaced in one step.
  if (!error && ::rename(tmp.c_str(), sidecar.c_str()) != 0) {
    error = "couldn't replace " + sidecar.string() + ": " + errno_text(errno);
  }
  // After a successful rename the temporary name no longer exists, so it is unlinked only on
  // failure.
  if (error) ::unlink(tmp.c_str());
  return error;
}

// Step 9: the checked body becomes the cached program, then its sidecar.
std::optional<std::string> install_program(const fs::path& folder, std::string_view body, std::string_view digest) {
  // The program is replaced before the sidecar. If the sidecar step fails, the new program sits
  // beside the old digest, and the next check sees a mismatch and downloads again.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "couldn't create " + folder.string() + ": " + ec.message();
  const fs::path tmp = folder / kTransportsTempName;
  const fs::path exe = folder / kTransportsExeName;
  if (auto error = write_durable(tmp, body, 0755)) return error;
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    return "couldn't replace " + exe.string() + ": " + errno_text(errno);
  }
  return write_sidecar(folder, digest);
}

void check_and_update(const UpdaterSettings& settings) {
  if (!settings.server_base) {
    log_line("couldn't check for an update, staying on the current copy: no update server is configured");
    return;
  }

  // The manifest gets its own client capped at max_manifest_bytes, separate from the program
  // download's limit.
  auto manifest_client = HttpClient::create({settings.timeout, settings.max_manifest_bytes, false, settings.stop});
  if (!manifest_client) {
    log_line("couldn't build an HTTP client, skipping the update check: " + manifest_client.error().message);
    return;
  }

  const fs::path folder = data_dir();

  auto reply = manifest_client->get(join_url(*settings.server_base, kUpdateManifestPath));
  std::optional<std::string> check_failure;
  std::string wanted;
  if (!reply) {
    const HttpError& e = reply.error();
    // A body that is too large, or fails while being read, is reported as invalid JSON; other
    // failures pass on the client's message.
    check_failure = e.kind == HttpErrorKind::TooLarge || e.while_reading_body
                        ? "manifest wasn't valid JSON: " + e.message
                        : e.message;
  } else if (!reply->is_success()) {
    check_failure = "manifest fetch returned " + reply->status_text();
  } else if (auto manifest = parse_update_manifest(reply->body); !manifest) {
    check_failure = "manifest wasn't valid JSON: " + manifest.error();
  } else {
    // The digest is not checked for length or hex here; it only has to equal the download's
    // computed value later.
    wanted = ascii_lower(std::move(manifest->sha256));
  }
  if (check_failure) {
    log_line("couldn't check for an update, staying on the current copy: " + *check_failure);
    return;
  }

  std::error_code ec;
  // fs::exists reports errors through ec, so an unreadable folder counts as no cached copy. An
  // absent or invalid sidecar is nullopt, which equals no string.
  if (fs::exists(folder / kTransportsExeName, ec) && read_cached_transports_sha256(folder) == wanted) {
    log_line("cached vantorelle-transports.exe is already up to date");
    return;
  }

  log_line("downloading an updated vantorelle-transports.exe...");
  // It returns void, so `return download_failed(...)` logs and leaves in one statement.
  auto download_failed = [](const std::string& reason) {
    log_line("update download failed, keeping whatever was already cached: " + reason);
  };

  auto program_client = HttpClient::create({settings.timeout, settings.max_program_bytes, false, settings.stop});
  if (!program_client) return download_failed(program_client.error().message);
  auto program = program_client->get(join_url(*settings.server_base, kUpdateProgramPath));
  if (!program) return download_failed(program.error().message);
  if (!program->is_success()) return download_failed("download returned " + program->status_text());

  const std::string computed = sha256_hex(program->body);
  // On a mismatch nothing is written, so the cached files stay as they were.
  if (computed != wanted) {
    return download_failed("downloaded content's sha256 (" + computed + ") didn't match the manifest's (" + wanted +
                           ") -- discarding");
  }
  // At this point computed equals wanted, so the sidecar records the manifest's digest.
  if (auto error = install_program(folder, program->body, computed)) return download_failed(*error);
  log_line("cached vantorelle-transports.exe updated");
}

// Reads the manifest with the project's rules: exact member names, unknown
// members skipped, a second "sha256" refused, nothing but white space after
// the value; an array with exactly the one string is the same record.
class ManifestSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // depth_ counts open containers; depth 1 is directly inside the top-level object or array. Trace
  // of {"sha256":"ab","x":[1]}: the key sets expect_digest_, the string at depth 1 is kept, [1]
  // nests to depth 2 and is ignored, and end_object at depth 0 finds sha256 set.
  std::optional<std::string> sha256;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool string(string_t& value) override {
    // In the array form every string at depth 1 is an element; in the object form only the value
    // right after the "sha256" key is kept.
    if (depth_ == 1 && (expect_digest_ || in_array_)) {
      if (in_array_ && ++array_items_ > 1) return fail("the array form holds exactly one string, got more");
      expect_digest_ = false;
      sha256 = value;
      return true;
    }
    return scalar("a string");
  }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && (expect_digest_ || in_array_)) return fail(kind_error("an object"));
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // The match is exact and case-sensitive. Keys inside nested values, or inside the array form,
    // are ignored.
    if (depth_ == 1 && !in_array_ && name == "sha256") {
      if (seen_key_) return fail("duplicate member \"sha256\"");
      seen_key_ = true;
      expect_digest_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    // The check fires only when the outermost object closes; for example {} fails here.
    if (depth_ == 0 && !sha256) return fail("missing member \"sha256\"");
    return true;
  }
  bool start_array(std::size_t) override {
    // in_array_ is set only for a top-level array, so an array nested inside it, or inside the
    // sha256 member, fails as a wrong kind.
    if (depth_ == 0) in_array_ = true;
    if (depth_ == 1 && (expect_digest_ || in_array_)) return fail(kind_error("an array"));
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 0 && !sha256) return fail("the array form holds exactly one string, got none");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An existing message is kept, so only the first reason is logged.
    if (error.empty()) error = strip_prefix(ex.what());
    return false;
  }

 private:
  bool scalar(const char* what) {
    if (depth_ == 0) return fail(std::string("expected an object or an array, found ") + what);
    if (depth_ == 1 && (expect_digest_ || in_array_)) return fail(kind_error(what));
    return true;
  }
  std::string kind_error(const char* what) const {
    return std::string(in_array_ ? "the array's element" : "member \"sha256\"") + " must be a string, found " + what;
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  // nlohmann's "[json.exception.parse_error.101] " names its own code; the
  // rest (position and cause) is what a reader of the log needs.
  static std::string strip_prefix(const std::string& what) {
    const auto close = what.find("] ");
    return close != std::string::npos && what.rfind("[json.exception.", 0) == 0 ? what.substr(close + 2) : what;
  }

  int depth_ = 0;
  bool in_array_ = false;
  bool seen_key_ = false;
  bool expect_digest_ = false;
  int array_items_ = 0;
};

}  // namespace

Expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
  ManifestSax sax;
  // The final true asks for strict parsing, so anything but white space after the value is a parse
  // error.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.sha256) {
    // When neither a callback nor the parser recorded a reason, a generic message stands in.
    return unexpected(sax.error.empty() ? std::string("not a valid manifest") : sax.error);
  }
  return UpdateManifest{std::move(*sax.sha256)};
}

std::optional<std::string> read_cached_transports_sha256(const fs::path& folder) {
  std::ifstream in(folder / kTransportsSidecarName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eof and fail, which is normal; only bad() means the read itself failed.
  if (in.bad()) return std::nullopt;
  auto trimmed = trim_utf8(content);
  if (!trimmed) return std::nullopt;
  return ascii_lower(std::move(*trimmed));
}

// bad_alloc gets a fixed wording ahead of the general handler; other std::exception types log
// their what() text.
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
