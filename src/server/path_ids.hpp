#pragma once
// Checks on ids taken from a request path before they name a task, a
// process or a file.

#include <string_view>

namespace vantorelle {

// No "/", "\\", ":" or "..": the id names a file in its folder and nothing
// else.
bool is_plain_file_name(std::string_view id);

// An id from a request path that may not reach a task, process or file: one
// that is not a single plain file-name component ("/", "\", ":", ".."), that
// holds a NUL or control character, or that names one of the gateway's
// internal task keys ("slate", "status_heartbeat", "return_multiplexer",
// "peplink_poll", "push_...", "program_out_...", "output_...", "return_...").
bool is_refused_path_id(std::string_view id);

}  // namespace vantorelle
