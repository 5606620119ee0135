#pragma once
// A peer program (srt-live-transmit, ffmpeg, ...) run for the length of a
// test: standard streams on /dev/null, killed and reaped when dropped.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vantorelle::testing {

class PeerProcess {
 public:
  // Starts argv[0], looked up on PATH, its standard error appended to
  // `errors` when one is given. Throws std::runtime_error on failure.
  explicit PeerProcess(std::vector<std::string> argv,
                       const std::optional<std::filesystem::path>& errors = std::nullopt);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  // False once the program has ended.
  bool running();
  // Asks the program to end as Ctrl-C would (SIGINT): FFmpeg then finishes
  // its outputs and closes its connections before it exits.
  void interrupt();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A caller that calls again as soon as it is refused, as encoders and
// decoders do: srt-live-transmit from `source` to `target` (one of them an
// srt:// caller) run again and again, one call each run. (Its own redialling
// can stop for good when a refusal comes before it watches the new socket,
// which a loaded machine makes likely.) A run that hangs is ended after a
// while. The SRT library's warnings go to the file `warnings`, one line for
// each refusal, so a test knows how often it has been refused.
class RedialingSrtCaller {
 public:
  RedialingSrtCaller(const std::string& source, const std::string& target, std::filesystem::path warnings);
  RedialingSrtCaller(const RedialingSrtCaller&) = delete;
  RedialingSrtCaller& operator=(const RedialingSrtCaller&) = delete;
  ~RedialingSrtCaller();

  std::size_t refusals() const;

 private:
  std::filesystem::path warnings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for peers that must be told a port before they bind it.
unsigned short free_udp_port();

}  // namespace vantorelle::testing
