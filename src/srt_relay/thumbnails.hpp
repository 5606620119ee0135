#pragma once
// Thumbnail processes: one FFmpeg per feed that keeps reading the feed's
// loopback group and rewrites {id}.jpg in the thumbnails folder with a
// full-size JPEG every interval_secs seconds. They run under the process
// manager as "thumb-{id}" and are not watched: one that exits stays gone
// until a caller starts it again, and callers stop them by name and delete
// the file themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/process_manager.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/thumbnail_service.hpp"

namespace vantorelle {

// "thumb-{id}".
std::string thumbnail_process_name(std::string_view id);

// The 12 FFmpeg arguments of a thumbnail process:
// "-y", "-loglevel", "error", "-i", input_url, "-vf",
// "fps=1/{interval_secs},format=yuvj420p", "-update", "1", "-qscale:v", "5",
// output_path.
std::vector<std::string> thumbnail_args(const std::string& input_url, std::uint32_t interval_secs,
                                        const std::string& output_path);

// Starts "thumb-{id}" on the group, writing {dir}/{id}.jpg, with the
// transports program resolved now. AlreadyRunning while that name still
// runs (the running one is left alone); SpawnFailed when FFmpeg cannot
// start. Nothing is logged.
Expected<void, ProcessError> start_thumbnail_process(const ThumbnailService& service, std::string_view id,
                                                     const MulticastGroup& group);

}  // namespace vantorelle
