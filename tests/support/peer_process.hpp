#pragma once
// A peer program (srt-live-transmit, ffmpeg, ...) run for the length of a
// test: standard streams on /dev/null, killed and reaped when dropped.

#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorelle::testing {

class PeerProcess {
 public:
  // Starts argv[0], looked up on PATH. Throws std::runtime_error on failure.
  explicit PeerProcess(std::vector<std::string> argv);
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

// A UDP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for peers that must be told a port before they bind it.
unsigned short free_udp_port();

}  // namespace vantorelle::testing
