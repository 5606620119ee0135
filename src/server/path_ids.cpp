/*
 * Screens ids from a request path: separators, "..", control bytes and the gateway's own task keys
 * or key prefixes are refused.
 */
#include "server/path_ids.hpp"

#include <algorithm>

#include "srt_relay/output.hpp"
#include "srt_relay/return_feed.hpp"

namespace vantorelle {

bool is_plain_file_name(std::string_view id) {
  return id.find_first_of("/\\:") == std::string_view::npos && id.find("..") == std::string_view::npos;
}

bool is_refused_path_id(std::string_view id) {
  if (!is_plain_file_name(id)) return true;
  // The cast keeps bytes 0x80 and above, such as UTF-8 letters, from reading as negative and being
  // refused.
  if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return true;
  for (std::string_view key : {"slate", "status_heartbeat", "return_multiplexer", "peplink_poll"}) {
    if (id == key) return true;
  }
  for (std::string_view prefix : {kSlotPushKeyPrefix, kProgramOutKeyPrefix, kOutputKeyPrefix, kReturnFeedKeyPrefix}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace vantorelle
