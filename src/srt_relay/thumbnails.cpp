#include "srt_relay/thumbnails.hpp"

#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

std::string thumbnail_process_name(std::string_view id) {
  std::string name = "thumb-";
  name += id;
  return name;
}

std::vector<std::string> thumbnail_args(const std::string& input_url, std::uint32_t interval_secs,
                                        const std::string& output_path) {
  std::string filter = "fps=1/";
  filter += std::to_string(interval_secs);
  filter += ",format=yuvj420p";
  return {"-y",    "-loglevel", "error",     "-i", input_url, "-vf", std::move(filter),
          "-update", "1",       "-qscale:v", "5",  output_path};
}

Expected<void, ProcessError> start_thumbnail_process(const ThumbnailService& service, std::string_view id,
                                                     const MulticastGroup& group) {
  std::string file = std::string(id);
  file += ".jpg";
  const std::string output = (service.dir / file).string();
  ProcessManager processes = service.processes;
  return processes.spawn(thumbnail_process_name(id), resolve_transports_exe(),
                         thumbnail_args(fabric_input_url(group), service.interval_secs, output));
}

}  // namespace vantorelle
