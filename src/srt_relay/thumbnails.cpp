/*
 * Runs one FFmpeg thumbnail writer per feed as a named task "thumb-{id}" in the thumbnail
 * service's registry. A ThumbnailJob is built from the service settings and the feed's group, then
 * handed by value to the run_thumbnail coroutine, so the task refers to nothing in the service.
 * The coroutine repeats the same cycle: resolve the transports program, spawn it, await its exit,
 * log the outcome, then sleep the retry delay. The public functions only build jobs and start,
 * restart, take or query the task by its name.
 */
#include "srt_relay/thumbnails.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/child_process.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;

namespace {

// Log text for how a child ended: "exit code N" when it exited normally, else "signal N".
std::string how_it_ended(const ExitStatus& status) {
  if (status.exited()) return "exit code " + std::to_string(status.code());
  return "signal " + std::to_string(status.signal());
}

// What a thumbnail task needs of the service: not its registry, which must
// not be kept alive by its own tasks.
struct ThumbnailJob {
  std::string id;
  std::string output;
  std::vector<std::string> args;
  std::filesystem::path data_folder;
  // Pause after each exit or failed spawn before the next attempt.
  std::chrono::milliseconds retry_delay;
  CpuPriority cpu_priority;
};

ThumbnailJob thumbnail_job(const ThumbnailService& service, std::string_view id, const MulticastGroup& group);

asio::awaitable<void> run_thumbnail(ThumbnailJob job);

}  // namespace

std::string thumbnail_process_name(std::string_view id) {
  std::string name = "thumb-";
  name += id;
  return name;
}

std::vector<std::string> thumbnail_args(const std::string& input_url, std::uint32_t interval_secs,
                                        const std::string& output_path) {
  // With interval_secs 10 the filter reads "fps=1/10,format=yuvj420p", one frame every ten
  // seconds; "-update 1" makes FFmpeg keep overwriting the one output file.
  std::string filter = "fps=1/";
  filter += std::to_string(interval_secs);
  filter += ",format=yuvj420p";
  return {"-y",    "-loglevel", "error",     "-i", input_url, "-vf", std::move(filter),
          "-update", "1",       "-qscale:v", "5",  output_path};
}

namespace {

ThumbnailJob thumbnail_job(const ThumbnailService& service, std::string_view id, const MulticastGroup& group) {
  // The same {dir}/{id}.jpg string is used both as FFmpeg's output argument and as the job's
  // output.
  const std::string output = (service.dir / (std::string(id) + ".jpg")).string();
  return ThumbnailJob{std::string(id), output, thumbnail_args(fabric_input_url(group), service.interval_secs, output),
                      service.data_folder, service.retry_delay, service.cpu_priority};
}

asio::awaitable<void> run_thumbnail(ThumbnailJob job) {
  for (;;) {
    {
      // Resolved again on each attempt so an updated copy is used at the next restart;
      // spawn_transports may replace `program` with the next candidate, so the log names the one
      // actually tried.
      std::string program = resolve_transports_exe(job.data_folder);
      auto spawned =
          spawn_transports(program, job.data_folder, job.args, SpawnOptions{.cpu_priority = job.cpu_priority});
      if (!spawned) {
        append_log("thumbnail " + job.id + " failed to spawn ffmpeg (" + program + "): " + spawned.error().message());
      } else {
        // Owned by this frame: an abort kills and reaps it.
        ChildProcess child = std::move(*spawned);
        // Kept when awaiting the exit throws anything but an abort; the loop then retries as after
        // an exit.
        std::string how = "wait failed";
        try {
          how = how_it_ended(co_await child.async_wait_exit());
        } catch (const std::exception& e) {
          // An abort must leave the loop, ending the task instead of restarting the child.
          if (is_abort(e)) throw;
        }
        append_log("thumbnail " + job.id + ": ffmpeg exited (" + how + "), restarting");
      }
    }
    // Reached after both a failed spawn and an exit.
    asio::steady_timer timer(co_await asio::this_coro::executor, job.retry_delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Expected<void, NamedTaskError> start_thumbnail_process(const ThumbnailService& service, std::string_view id,
                                                       const MulticastGroup& group) {
  NamedTaskRegistry tasks = service.processes;
  // The job is built here, before the task starts, from the service's current settings.
  return tasks.start(thumbnail_process_name(id), run_thumbnail(thumbnail_job(service, id, group)));
}

void restart_thumbnail_process(const ThumbnailService& service, std::string_view id, const MulticastGroup& group) {
  NamedTaskRegistry tasks = service.processes;
  tasks.restart(thumbnail_process_name(id), run_thumbnail(thumbnail_job(service, id, group)));
}

Expected<TaskHandle, NamedTaskError> stop_thumbnail_process(const ThumbnailService& service, std::string_view id) {
  NamedTaskRegistry tasks = service.processes;
  return tasks.take(thumbnail_process_name(id));
}

bool thumbnail_process_running(const ThumbnailService& service, std::string_view id) {
  NamedTaskRegistry tasks = service.processes;
  return tasks.is_running(thumbnail_process_name(id));
}

}  // namespace vantorelle
