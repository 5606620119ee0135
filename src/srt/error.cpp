/*
 * Implements the three Boost error categories behind the SRT layer's error codes: settings refused
 * before a socket exists, library error numbers, and handshake refusal reasons. Each category is
 * one static object, reached through its accessor. make_error_code and srt_rejection attach a
 * value to that object. srt_connection_ended sorts library codes by value. Each category's
 * message() builds user-facing text from the stored integer alone, so a code can be printed long
 * after the call that produced it.
 */
#include "srt/error.hpp"

#include <srt/srt.h>

#include <string>

namespace vantorelle {

// The header defines these refusal numbers without including srt/srt.h; this assertion stops the
// build if they differ from the library's values.
static_assert(kSrtRejectBadSecret == SRT_REJ_BADSECRET && kSrtRejectUnsecure == SRT_REJ_UNSECURE);

namespace {

class SettingsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "srt settings"; }
  // Any int can reach this cast, not only an enumerator; a value matching no case, such as 0,
  // falls out of the switch to the generic text below.
  std::string message(int v) const override {
    switch (static_cast<SrtErrc>(v)) {
      case SrtErrc::passphrase_length:
        return "passphrase must be 10 to 79 bytes";
      case SrtErrc::stream_id_length:
        return "stream id must be at most 512 bytes";
      case SrtErrc::latency_out_of_range:
        return "latency must be at most 2147483647 ms";
      case SrtErrc::unsupported_address:
        return "address family not supported";
    }
    return "unknown SRT settings error";
  }
};

// Our own texts: the library's srt_strerror() writes into one shared static
// object and is not safe to call from several threads.
class LibraryCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "srt"; }
  // Codes not listed here get the default text with their number, so every value still yields a
  // readable message.
  std::string message(int v) const override {
    switch (v) {
      case SRT_ECONNSETUP: return "Connection setup failure";
      case SRT_ENOSERVER: return "Connection setup failure: connection timed out";
      case SRT_ECONNREJ: return "Connection setup failure: connection rejected";
      case SRT_ESOCKFAIL: return "Connection setup failure: unable to create or configure SRT socket";
      case SRT_ESECFAIL: return "Connection setup failure: aborted for security reasons";
      case SRT_ESCLOSED: return "Connection setup failure: socket closed during operation";
      case SRT_ECONNFAIL: return "Connection failure";
      case SRT_ECONNLOST: return "Connection was broken";
      case SRT_ENOCONN: return "Connection does not exist";
      case SRT_ERESOURCE: return "System resource failure";
      case SRT_ETHREAD: return "System resource failure: unable to create new threads";
      case SRT_ENOBUF: return "System resource failure: unable to allocate buffers";
      case SRT_ESYSOBJ: return "System resource failure: unable to allocate a system object";
      case SRT_EINVOP: return "Operation not supported";
      case SRT_EBOUNDSOCK: return "Operation not supported: cannot do this operation on a bound socket";
      case SRT_ECONNSOCK: return "Operation not supported: cannot do this operation on a connected socket";
      case SRT_EINVPARAM: return "Operation not supported: bad parameters";
      case SRT_EINVSOCK: return "Operation not supported: invalid socket ID";
      case SRT_EUNBOUNDSOCK: return "Operation not supported: cannot do this operation on an unbound socket";
      case SRT_ENOLISTEN: return "Operation not supported: socket is not in listening state";
      case SRT_EINVALMSGAPI: return "Operation not supported: incorrect use of message API";
      case SRT_EINVALBUFFERAPI: return "Operation not supported: incorrect use of buffer API";
      case SRT_EDUPLISTEN: return "Operation not supported: another socket is already listening on the same port";
      case SRT_ELARGEMSG: return "Operation not supported: message is too large to send (at most 1316 bytes)";
      case SRT_EBINDCONFLICT: return "Operation not supported: another socket is bound to that port";
      case SRT_EASYNCFAIL: return "Non-blocking call failure";
      case SRT_EASYNCSND: return "Non-blocking call failure: no buffer available for sending";
      case SRT_EASYNCRCV: return "Non-blocking call failure: no data available for reading";
      case SRT_ETIMEOUT: return "Non-blocking call failure: transmission timed out";
      case SRT_ECONGEST: return "Non-blocking call failure: early congestion notification";
      case SRT_EPEERERR: return "The peer side has signaled an error";
      default: return "SRT error " + std::to_string(v);
    }
  }
};

// Names the standard listener reasons; numbers in that range without a name give nullptr, which
// the caller turns into the word "reason", e.g. 1410 reads "connection rejected by the listener:
// reason (1410)".
const char* standard_reason(int v) {
  switch (v) {
    case 1000: return "fallback";
    case 1001: return "key not supported";
    case 1002: return "file path";
    case 1003: return "host not found";
    case 1400: return "bad request";
    case 1401: return "unauthorized";
    case 1402: return "overload";
    case 1403: return "forbidden";
    case 1404: return "not found";
    case 1405: return "bad mode";
    case 1406: return "unacceptable";
    case 1409: return "conflict";
    case 1415: return "media type not supported";
    case 1423: return "locked";
    case 1424: return "failed dependency";
    case 1500: return "internal server error";
    case 1501: return "unimplemented";
    case 1502: return "gateway";
    case 1503: return "service down";
    case 1505: return "version not supported";
    case 1507: return "no room";
    default: return nullptr;
  }
}

class RejectCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "srt rejection"; }
  std::string message(int v) const override {
    // The ranges are tested from the highest bound down, so each branch sees only values below the
    // previous one; 2005 reads as user-defined reason 5.
    if (v >= SRT_REJC_USERDEFINED) {
      return "connection rejected by the listener with user-defined reason " + std::to_string(v - SRT_REJC_USERDEFINED);
    }
    if (v >= SRT_REJC_PREDEFINED) {
      const char* text = standard_reason(v);
      return "connection rejected by the listener: " + std::string(text ? text : "reason") + " (" +
             std::to_string(v) + ")";
    }
    // srt_rejectreason_str is called only for values inside the library's table; negatives and
    // numbers between the table's end and the standard range fall through to the last line.
    if (v >= 0 && v < SRT_REJ_E_SIZE) {
      // Some of the library's reasons are failures on this side, not refusals.
      const bool failed = v == SRT_REJ_TIMEOUT || v == SRT_REJ_SYSTEM || v == SRT_REJ_RESOURCE || v == SRT_REJ_CLOSE;
      return std::string(failed ? "connection failed: " : "connection rejected: ") + srt_rejectreason_str(v);
    }
    return "connection rejected (reason " + std::to_string(v) + ")";
  }
};

}  // namespace

// A function-local static is built once, thread-safely, on first call. Returning that same object
// keeps every code of one kind equal, since these categories compare by object identity.
const boost::system::error_category& srt_settings_category() noexcept {
  static const SettingsCategory c;
  return c;
}

const boost::system::error_category& srt_library_category() noexcept {
  static const LibraryCategory c;
  return c;
}

const boost::system::error_category& srt_reject_category() noexcept {
  static const RejectCategory c;
  return c;
}

// Found by argument-dependent lookup alongside the header's is_error_code_enum specialisation,
// which lets an SrtErrc convert implicitly to an error_code.
boost::system::error_code make_error_code(SrtErrc e) noexcept {
  return {static_cast<int>(e), srt_settings_category()};
}

// The reason is stored unchanged; only message() interprets its range.
boost::system::error_code srt_rejection(int reason) noexcept { return {reason, srt_reject_category()}; }

// Only library-category codes can count as ended; a code of any other category, such as Asio's
// operation_aborted, gives false. SRT_EINVSOCK is included because the socket id is then no longer
// valid.
bool srt_connection_ended(const boost::system::error_code& ec) noexcept {
  if (ec.category() != srt_library_category()) return false;
  switch (ec.value()) {
    case SRT_ECONNLOST:
    case SRT_ENOCONN:
    case SRT_EINVSOCK:
    case SRT_ECONNFAIL:
      return true;
    default:
      return false;
  }
}

}  // namespace vantorelle
