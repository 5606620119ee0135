/*
 * Reads, checks and writes the Peplink configuration file, and maps an address to the device whose
 * subnet holds it. read_config_file sorts the file into one of four outcomes: absent, I/O error,
 * not a configuration, or a parsed record. load and update each apply their own policy to that
 * outcome. update serializes every writer in the process behind one lock and can move an
 * unreadable file aside before saving. parse_cidr and IpNetwork::contains serve set_device_subnet,
 * which validates before writing, and device_for_ip, which demands a single match.
 */
#include "peplink/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/asio/ip/address_v6.hpp>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/thread_annotations.hpp"
#include "common/utc_time.hpp"
#include "common/whole_file.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "config/json_forms.hpp"

namespace vantorelle {

namespace {

// The file form is an object; the reader's positional (array) form of a
// record is not accepted here.
Expected<PeplinkConfig, json::ReadError> parse_config(std::string_view text) {
  // Trailing::Refuse makes any text after the object a parse failure rather than something
  // ignored.
  return json::decode_with<PeplinkConfig>(text, json::ReadOptions{.trailing = json::Trailing::Refuse},
                                          [](json::Reader& r, PeplinkConfig& v) {
                                            // The type is checked before decoding, so an array
                                            // fails with an error naming PeplinkConfig instead of
                                            // being read in the positional form.
                                            if (r.peek() != json::Token::Object) {
                                              r.fail_invalid_type("struct PeplinkConfig");
                                            }
                                            json::Decoder<PeplinkConfig>::decode(r, v);
                                          });
}

// The file as it stands: its configuration, none when it does not exist, or
// why it cannot be read (an I/O error, or content that is no configuration).
struct FileRead {
  std::optional<PeplinkConfig> config;
  std::optional<std::string> io_error;
  std::optional<std::string> unreadable;
  // Set with `unreadable`: the bytes are not even text.
  bool not_utf8 = false;
};

FileRead read_config_file(const std::filesystem::path& path) {
  FileRead read;
  auto text = read_whole_file(path);
  if (!text) {
    // A missing file leaves all three fields empty, which callers read as absent rather than as an
    // error.
    if (text.error() != std::errc::no_such_file_or_directory) read.io_error = text.error().message();
    return read;
  }
  // UTF-8 is checked before parsing so that not_utf8 can be set; load treats that case as a failed
  // read, unlike a parse failure.
  if (!is_valid_utf8(*text)) {
    read.unreadable = "stream did not contain valid UTF-8";
    read.not_utf8 = true;
    return read;
  }
  auto parsed = parse_config(*text);
  if (parsed) {
    read.config = std::move(*parsed);
  } else {
    // text_with_path gives the parse error with where in the JSON it occurred, and this becomes
    // the text users see.
    read.unreadable = parsed.error().text_with_path();
  }
  return read;
}

std::string unreadable_text(std::string_view why) {
  return std::string(kPeplinkConfigFileName) + " could not be read (" + std::string(why) +
         "), so nothing was saved: writing over it would lose what it holds. Mend the file, or enter the "
         "InControl2 credentials again";
}

// peplink_config.json.unreadable-20250301T081530Z, beside the file.
std::filesystem::path aside_path(const std::filesystem::path& path) {
  std::string stamp = format_utc(utc_now());
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  // The cut runs from the first dot up to, but not including, the final character, so fractional
  // seconds are removed and the trailing character stays.
  if (const auto dot = stamp.find('.'); dot != std::string::npos) stamp.erase(dot, stamp.size() - dot - 1);
  return path.parent_path() / (path.filename().string() + ".unreadable-" + stamp);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ipv6_characters_only(std::string_view text) {
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

// The order of checks sets the policy: I/O errors and invalid UTF-8 fail, an unparsable text
// yields the default with the file untouched, and only a truly absent file reaches the save below.
Expected<PeplinkConfig, std::string> PeplinkConfig::load(const std::filesystem::path& path) {
  FileRead read = read_config_file(path);
  if (read.io_error) return unexpected(std::move(*read.io_error));
  // Invalid UTF-8 is a failed read, as reading text fails on it.
  if (read.not_utf8) return unexpected(std::move(*read.unreadable));
  // An unparsable file is left as it is, for the operator to mend.
  if (read.unreadable) return PeplinkConfig{};
  if (read.config) return std::move(*read.config);
  PeplinkConfig fresh;
  auto saved = fresh.save(path);
  if (!saved) return unexpected(std::move(saved.error()));
  return fresh;
}

PeplinkConfig PeplinkConfig::load_or_default(const std::filesystem::path& path) {
  auto loaded = load(path);
  if (!loaded) return PeplinkConfig{};
  return std::move(*loaded);
}

Expected<void, std::string> PeplinkConfig::save(const std::filesystem::path& path) const {
  // Texts arrive through the strict reader, which only passes UTF-8; a
  // record built otherwise is refused rather than written altered.
  auto text = json_text(*this, 2);
  // json_text yields nothing when a string member is not valid UTF-8; this is the only way the
  // check here can fail.
  if (!text) return unexpected(std::string("the Peplink configuration holds text that is not valid UTF-8"));
  auto written = write_file_atomically(path, *text);
  if (!written) return unexpected(written.error().message());
  return {};
}

Expected<void, PeplinkConfigSaveError> PeplinkConfig::update(const std::filesystem::path& path,
                                                             const std::function<void(PeplinkConfig&)>& change,
                                                             UnreadablePeplinkConfig unreadable) {
  // A function-local static shared by every call, whatever the path, so each update in the process
  // waits for the one before it to finish its read and its save.
  static Mutex writers;
  LockGuard lock(writers);
  FileRead read = read_config_file(path);
  if (read.io_error) return unexpected(PeplinkConfigSaveError{.text = std::move(*read.io_error)});
  if (read.unreadable) {
    if (unreadable == UnreadablePeplinkConfig::Refuse) {
      return unexpected(PeplinkConfigSaveError{.unreadable_file = true, .text = unreadable_text(*read.unreadable)});
    }
    const std::filesystem::path aside = aside_path(path);
    std::error_code ec;
    // If the rename fails the error is returned and nothing is written, so the unreadable file is
    // never overwritten.
    std::filesystem::rename(path, aside, ec);
    if (ec) return unexpected(PeplinkConfigSaveError{.text = ec.message()});
    // It may hold the secret, whoever wrote it last.
    std::filesystem::permissions(aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    append_log("peplink: " + std::string(kPeplinkConfigFileName) + " could not be read (" + *read.unreadable +
               "); it is kept as " + aside.filename().string() + " and a new one is written");
  }
  // After a move aside read.config is empty, so the change is applied to the default record.
  PeplinkConfig config = read.config.value_or(PeplinkConfig{});
  change(config);
  auto saved = config.save(path);
  if (!saved) return unexpected(PeplinkConfigSaveError{.text = std::move(saved.error())});
  return {};
}

bool IpNetwork::contains(const boost::asio::ip::address& ip) const {
  if (ip.is_v4() != address.is_v4()) return false;
  if (ip.is_v4()) {
    // A /0 is handled here because shifting a 32-bit value by 32 is undefined. For /24 the mask is
    // 0xFFFFFF00.
    if (prefix_length == 0) return true;
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix_length);
    return (ip.to_v4().to_uint() & mask) == (address.to_v4().to_uint() & mask);
  }
  const auto a = ip.to_v6().to_bytes();
  const auto b = address.to_v6().to_bytes();
  // For /20, whole is 2, so the first two bytes must be equal, and rest is 4, so the third byte is
  // compared under 0xF0.
  const unsigned whole = prefix_length / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = prefix_length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<IpNetwork> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);

  // Digits only: no sign, no blanks. Stopping once past every prefix length
  // keeps a long digit run from overflowing.
  if (!all_digits(prefix_text)) return std::nullopt;
  unsigned prefix = 0;
  for (const char c : prefix_text) {
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    // This bounds the value while digits are still being added. For "00129" it stops at 129, and a
    // digit run of any length cannot wrap around.
    if (prefix > 128) return std::nullopt;
  }

  if (addr_text.find(':') == std::string_view::npos) {
    const auto v4 = parse_ipv4(addr_text);
    // The 32-bit limit can only be applied once the text is known to be IPv4; the 128 check above
    // covers both families.
    if (!v4 || prefix > 32) return std::nullopt;
    return IpNetwork{boost::asio::ip::address(*v4), prefix};
  }
  // The system's parser would also take a zone ("%eth0"); a subnet has none.
  if (!ipv6_characters_only(addr_text) || prefix > 128) return std::nullopt;
  boost::system::error_code ec;
  const auto v6 = boost::asio::ip::make_address_v6(std::string(addr_text), ec);
  if (ec) return std::nullopt;
  return IpNetwork{boost::asio::ip::address(v6), prefix};
}

Expected<void, PeplinkConfigSaveError> set_device_subnet(const std::filesystem::path& path, std::string_view sn,
                                                         std::string_view cidr) {
  // The CIDR is validated before update is called, so a bad text neither locks, reads nor writes
  // the file.
  if (!parse_cidr(cidr)) {
    std::string message = "'";
    message += cidr;
    message += "' is not a valid CIDR";
    return unexpected(PeplinkConfigSaveError{.text = std::move(message)});
  }
  return PeplinkConfig::update(path, [&](PeplinkConfig& config) {
    // insert_or_assign replaces the subnet of an sn that already has one, keeping one entry per
    // device.
    config.device_subnets.insert_or_assign(std::string(sn), std::string(cidr));
  });
}

std::optional<std::string> device_for_ip(const boost::asio::ip::address& ip,
                                         const std::map<std::string, std::string>& device_subnets) {
  const std::string* found = nullptr;
  for (const auto& [sn, cidr] : device_subnets) {
    const auto network = parse_cidr(cidr);
    if (!network || !network->contains(ip)) continue;
    // A second match ends the search at once: overlapping subnets give no answer, however long
    // their prefixes.
    if (found != nullptr) return std::nullopt;
    found = &sn;
  }
  // An empty map, or one whose entries all fail to parse or to match, ends here with no device.
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace vantorelle
