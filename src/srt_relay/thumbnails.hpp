#pragma once
// Thumbnails: one FFmpeg per feed that keeps reading the feed's loopback
// group and rewrites {id}.jpg in the thumbnails folder with a full-size JPEG
// every interval_secs seconds.
//
// Each runs as a task "thumb-{id}" of the thumbnail service's registry that
// owns its child and awaits its exit (no blocking wait on a runtime worker).
// The child runs at the service's CPU priority, by default the lowest
// (CpuPriority::idle): decoding every frame of a feed costs it far more than
// relaying the feed costs the gateway, and it takes only CPU time that the
// relays leave over, so on a busy machine the pictures go stale while the
// feeds on air keep flowing.
// Like every relay child, one that exits or cannot start is logged and
// started again after the retry delay (2 s), until its task is stopped;
// stopping the task kills and reaps the child. Callers delete the picture
// file themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/named_task_registry.hpp"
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

// Starts the task "thumb-{id}": FFmpeg on the group, writing {dir}/{id}.jpg,
// with the transports program resolved for each child. A child that cannot
// start logs "thumbnail {id} failed to spawn ffmpeg ({program}): {error}",
// one that exits logs "thumbnail {id}: ffmpeg exited ({how}), restarting";
// either way a new one starts after the retry delay. AlreadyRunning while that task still runs
// (the running one is left alone). Never waits; a failing FFmpeg start is
// the task's to log and retry.
Expected<void, NamedTaskError> start_thumbnail_process(const ThumbnailService& service, std::string_view id,
                                                       const MulticastGroup& group);

// Stop then start of "thumb-{id}" as one step: the new child starts once the
// old one has been killed and reaped.
void restart_thumbnail_process(const ThumbnailService& service, std::string_view id, const MulticastGroup& group);

// Stops the task "thumb-{id}" (its child is killed and reaped as it ends)
// and hands it back, so the caller may await its end; NotFound when no task
// is listed.
Expected<TaskHandle, NamedTaskError> stop_thumbnail_process(const ThumbnailService& service, std::string_view id);

// Whether the task "thumb-{id}" runs (a finished entry is removed).
bool thumbnail_process_running(const ThumbnailService& service, std::string_view id);

}  // namespace vantorelle
