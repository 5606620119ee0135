#pragma once
// peplink_config.json: the InControl2 credentials and, per Peplink device,
// the subnet of the network behind it.
//
// The file is the only copy of these values. Nobody keeps them in memory:
// every user loads the file afresh, and every writer loads it, changes one
// thing and writes it whole (atomically, mode 0600, as it holds the client
// secret), through PeplinkConfig::update so that writers take turns.
//
// A file that exists but cannot be read as a configuration (not UTF-8, not
// JSON, or not of this shape) is never written over: readers take the
// default, and a change is refused until the file is mended, or the
// credentials are entered again (that save keeps the old file beside the
// new one, as "peplink_config.json.unreadable-{UTC time}").
//
// File form: pretty JSON, two-space indentation, the members client_id,
// client_secret and device_subnets always present in that order (a missing
// credential as null, no subnets as {}), no line feed after the final brace.
//
// Reading: one JSON object, white space around it allowed. Every member is
// optional; client_id and client_secret take a string or null,
// device_subnets an object of strings (null there is a parse failure).
// Unknown members are skipped, a member given twice is a parse failure, and
// texts are taken unchanged (CIDR texts are not checked on reading).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/expected.hpp"
#include "common/json_record.hpp"

namespace vantorelle {

inline constexpr std::string_view kPeplinkConfigFileName = "peplink_config.json";

// Why a change of peplink_config.json was not saved.
struct PeplinkConfigSaveError {
  // The file is there but holds no configuration that can be read; writing
  // over it would lose what it holds.
  bool unreadable_file = false;
  // What users see: the I/O error's description, or for an unreadable file
  // a text that says so and what to do.
  std::string text;
};

// What a change does with a file that cannot be read as a configuration.
enum class UnreadablePeplinkConfig {
  Refuse,
  // Moves it aside (with a log line) and starts from the default.
  KeepAside,
};

using DeviceSubnets = std::map<std::string, std::string>;

#define VANTORELLE_PEPLINK_CONFIG_MEMBERS(X)               \
  X(client_id, std::optional<std::string>, Optional)       \
  X(client_secret, std::optional<std::string>, Optional)   \
  /* Device sn to CIDR text, both exactly as entered. */   \
  X(device_subnets, DeviceSubnets, Optional)

struct PeplinkConfig {
  VANTORELLE_PEPLINK_CONFIG_MEMBERS(VANTORELLE_DECLARE_MEMBER)

  // Both credentials present; an empty text counts as present.
  bool credentials_configured() const { return client_id.has_value() && client_secret.has_value(); }

  // Errors are the I/O error's description text, as users see it.
  //  - missing file: the default record, written to the path at once (a
  //    failed write is the error);
  //  - any other read failure (access denied, a folder, not UTF-8): the
  //    error, nothing written;
  //  - a text that does not parse: the default record, file untouched.
  static Expected<PeplinkConfig, std::string> load(const std::filesystem::path& path);
  // load() with every failure turned into the default record. Never fails.
  static PeplinkConfig load_or_default(const std::filesystem::path& path);
  // Replaces the file whole with this record's file form.
  Expected<void, std::string> save(const std::filesystem::path& path) const;

  // One writer's step: load, apply the change, save. Steps made through
  // here in this process run one at a time, so two writers (a credential
  // save and a subnet change) never lose each other's change. A missing file
  // starts from the default; a file that cannot be read is an error, and
  // nothing is written, unless `unreadable` says to keep it aside.
  static Expected<void, PeplinkConfigSaveError> update(
      const std::filesystem::path& path, const std::function<void(PeplinkConfig&)>& change,
      UnreadablePeplinkConfig unreadable = UnreadablePeplinkConfig::Refuse);

  bool operator==(const PeplinkConfig&) const = default;
};
VANTORELLE_DESCRIBE(PeplinkConfig, VANTORELLE_PEPLINK_CONFIG_MEMBERS)

// The poll runs exactly when the credentials are configured.
inline bool peplink_poll_enabled(const PeplinkConfig& config) { return config.credentials_configured(); }

// An IP network in CIDR notation. The address keeps any bits beyond the
// prefix as written (10.0.1.7/24 stays 10.0.1.7).
struct IpNetwork {
  boost::asio::ip::address address;
  unsigned prefix_length = 0;

  // Same family, and equal to the network's address in the first
  // prefix_length bits. An IPv4-mapped IPv6 address is IPv6.
  bool contains(const boost::asio::ip::address& ip) const;
};

// Strict: dotted-decimal IPv4 (no leading zeros in a part) with /0 to /32,
// or IPv6 (no zone) with /0 to /128; a prefix of ASCII digits only; nothing
// before or after (no blanks).
std::optional<IpNetwork> parse_cidr(std::string_view text);

// Sets one device's subnet and saves the file. Errors (the text users see):
// "'{cidr}' is not a valid CIDR" with the text as received (nothing is read
// or written then), the read's or the save's I/O error text, or the file
// cannot be read as a configuration (unreadable_file; nothing written). The
// entry keeps the CIDR text exactly as received; the sn is taken whatever
// it is.
Expected<void, PeplinkConfigSaveError> set_device_subnet(const std::filesystem::path& path, std::string_view sn,
                                                         std::string_view cidr);

// The sn of the one entry whose network contains the address. None when no
// entry or several entries (overlapping subnets) contain it: ambiguity is
// never settled by prefix length or order. Entries that do not parse are
// skipped.
std::optional<std::string> device_for_ip(const boost::asio::ip::address& ip,
                                         const std::map<std::string, std::string>& device_subnets);

inline std::optional<std::string> device_for_ip(const boost::asio::ip::address& ip, const PeplinkConfig& config) {
  return device_for_ip(ip, config.device_subnets);
}

}  // namespace vantorelle
