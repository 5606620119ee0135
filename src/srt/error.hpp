#pragma once
// The errors of the SRT layer, as boost::system::error_code values whose
// message() is the text users see.
//
// - srt_library_category(): an error reported by the SRT library (its error
//   number); "Connection was broken" and the like.
// - srt_reject_category(): a connection refused during the handshake; the
//   value is the refusal reason: below 1000 the library's own reasons (wrong
//   passphrase, time-out, ...), 1000 to 1999 the standard reasons a listener
//   gives (1400 bad request, 1403 forbidden, ...), 2000 and above a reason of
//   the application's own (2000 + n is the user-defined reason n).
// - SrtErrc: settings refused before any socket is made.
// - System errors (for example "Address already in use" or "Cannot assign
//   requested address" of a bind) keep boost::system::system_category, so
//   they compare equal to boost::system::errc values.
// - boost::asio::error::would_block, operation_aborted and bad_descriptor keep
//   their usual meaning.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace vantorelle {

enum class SrtErrc {
  passphrase_length = 1,  // "passphrase must be 10 to 79 bytes"
  stream_id_length,       // "stream id must be at most 512 bytes"
  latency_out_of_range,   // "latency must be at most 2147483647 ms"
  unsupported_address,    // "address family not supported"
};

const boost::system::error_category& srt_settings_category() noexcept;
const boost::system::error_category& srt_library_category() noexcept;
const boost::system::error_category& srt_reject_category() noexcept;

boost::system::error_code make_error_code(SrtErrc e) noexcept;

// A refusal with reason code `reason` as the caller sees it.
boost::system::error_code srt_rejection(int reason) noexcept;

// The refusal reason of the application's own number n (2000 + n).
constexpr int srt_user_reject_reason(int n) noexcept { return 2000 + n; }

// The library's own refusals of a passphrase that does not fit: another one
// on each side, or one on one side only.
inline constexpr int kSrtRejectBadSecret = 10;
inline constexpr int kSrtRejectUnsecure = 11;

// Standard refusal reasons a listener may give.
inline constexpr int kSrtRejectBadRequest = 1400;
inline constexpr int kSrtRejectUnauthorized = 1401;
inline constexpr int kSrtRejectForbidden = 1403;
inline constexpr int kSrtRejectNotFound = 1404;

// True for the errors that mean the connection is over (closed by the peer,
// broken, or the socket gone), as opposed to a failure of one operation.
bool srt_connection_ended(const boost::system::error_code& ec) noexcept;

}  // namespace vantorelle

template <>
struct boost::system::is_error_code_enum<vantorelle::SrtErrc> : std::true_type {};
