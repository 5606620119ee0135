/*
 * Gives tests a view of child processes and ports through /proc, runs short commands such as
 * ffprobe and ffmpeg to completion with posix_spawnp, and captures UDP datagrams sent to a
 * multicast group. Child lookups build on live_children, which reads each /proc entry's stat and
 * cmdline; the relay and group filters narrow that list by argument. GroupCapture owns a socket
 * and a receiving jthread that appends datagrams under a mutex, and its readers filter copies of
 * that list by sender port.
 */
#include "support/media_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "srt_relay/ffmpeg_bridge.hpp"

// Passed to posix_spawnp so each command gets this process's environment.
extern char** environ;

namespace vantorelle::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ports with the given state in /proc/net/{tcp,udp}; the local address
// column is "HEXADDR:HEXPORT".
bool port_in_table(const char* table, unsigned short port, const char* state) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && (state == nullptr || st == state)) return true;
  }
  return false;
}

}  // namespace

std::vector<ChildInfo> live_children() {
  std::vector<ChildInfo> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric names are processes; other /proc entries are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = slurp(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Keeps direct children of this process only, leaving out zombies and dead ones.
    if (ppid != self || state == 'Z' || state == 'X') continue;
    ChildInfo info;
    info.pid = static_cast<pid_t>(std::stol(name));
    const std::string cmdline = slurp(entry.path() / "cmdline");
    std::size_t start = 0;
    // cmdline is NUL-separated with a trailing NUL: "ffmpeg\0-i\0x\0" yields three arguments,
    // since after the last NUL start reaches the size and the loop ends.
    while (start < cmdline.size()) {
      const auto end = cmdline.find('\0', start);
      info.argv.push_back(cmdline.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    found.push_back(std::move(info));
  }
  return found;
}

std::vector<ChildInfo> relay_ffmpeg_children() {
  std::vector<ChildInfo> relays;
  for (auto& c : live_children()) {
    // argv[1] is the first argument after the program name.
    if (c.argv.size() > 1 && c.argv[1] == "-hide_banner") relays.push_back(std::move(c));
  }
  return relays;
}

std::vector<ChildInfo> children_reading(const MulticastGroup& group) {
  auto kids = relay_ffmpeg_children();
  const std::string url = fabric_input_url(group);
  // Keeps children that carry the group's input URL as one whole argument.
  std::erase_if(kids, [&](const ChildInfo& c) { return std::find(c.argv.begin(), c.argv.end(), url) == c.argv.end(); });
  return kids;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  CommandResult result;
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the child; the dup2 below still gives it the write end as
  // stdout, without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A peer is a program of its own: it keeps none of this process's
  // sockets (a gateway under test has them open without close-on-exec), so
  // a port the gateway closes is free as it would be on air.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  std::array<char, 4096> buf;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed; exit_code then stays -1 even if it had exited
    // meanwhile.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 200 ms per round, less near the deadline; an interrupted poll just goes round
    // again.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n > 0) {
      result.out.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal also leaves exit_code at -1.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string probe_streams(const fs::path& file) {
  const auto r = run_command({"ffprobe", "-v", "error", "-show_entries",
                              "stream=codec_type,codec_name,width,height,r_frame_rate,pix_fmt", "-of",
                              "compact=p=0", file.string()});
  return r.exit_code == 0 ? r.out : std::string();
}

std::vector<unsigned short> udp_ports_of(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // A socket link reads "socket:[12345]"; substr(8, size - 9) keeps the inode digits between the
    // brackets.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<unsigned short> ports;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string col[10];
    // The tenth column is the inode, matched against this process's socket inodes.
    for (auto& c : col) fields >> c;  // sl local rem st queues tr retrnsmt uid timeout inode
    const auto colon = col[1].find(':');
    if (colon == std::string::npos) continue;
    if (std::find(inodes.begin(), inodes.end(), col[9]) != inodes.end()) {
      ports.push_back(static_cast<unsigned short>(std::stoul(col[1].substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

std::ostream& operator<<(std::ostream& out, const ThreadPriority& p) {
  return out << "policy " << p.policy << ", nice " << p.nice;
}

namespace {

std::optional<ThreadPriority> priority_of(pid_t tid) {
  const int policy = ::sched_getscheduler(tid);
  // errno is cleared first because getpriority can return -1 as a valid nice value, so only errno
  // tells failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (policy < 0 || errno != 0) return std::nullopt;
  return ThreadPriority{policy, nice};
}

}  // namespace

// value() throws std::bad_optional_access if this thread's own priority cannot be read.
ThreadPriority own_priority() { return priority_of(static_cast<pid_t>(::gettid())).value(); }

std::vector<ThreadPriority> thread_priorities(pid_t pid) {
  std::vector<ThreadPriority> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread that ends between listing and query yields nullopt and is left out.
    if (auto p = priority_of(static_cast<pid_t>(std::stol(task.path().filename().string())))) found.push_back(*p);
  }
  return found;
}

bool tcp_listening(unsigned short port) { return port_in_table("/proc/net/tcp", port, "0A"); }
bool udp_bound(unsigned short port) { return port_in_table("/proc/net/udp", port, nullptr); }

unsigned short free_tcp_port() {
  boost::asio::io_context io;
  // Binds port 0 on loopback; the acceptor closes on return, so the port is free again but another
  // process may take it first.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

void write_png(const fs::path& file, int width, int height, const std::string& colour) {
  // With width 64, height 32 and colour "red" the lavfi source is "color=c=red:size=64x32",
  // written as one frame.
  const std::string source = "color=c=" + colour + ":size=" + std::to_string(width) + "x" + std::to_string(height);
  const auto r = run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                              "-frames:v", "1", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("cannot write " + file.string());
}

// socket_ starts as an unopened socket on io_ and is then replaced by the joined one.
GroupCapture::GroupCapture(const MulticastGroup& group) : socket_(io_) {
  auto s = bind_multicast_receiver(io_.get_executor(), group);
  if (!s) throw std::runtime_error("cannot join " + group.udp_url() + ": " + s.error().message());
  socket_ = std::move(*s);
  socket_.non_blocking(false);
  // A 1080p key frame arrives as a burst of datagrams; under load this
  // thread may not be scheduled in time, and a lost key frame makes the
  // capture unreadable until the next one.
  const int buffer = 16 * 1024 * 1024;
  // SO_RCVBUFFORCE can exceed the system limit but needs privilege; without it SO_RCVBUF asks for
  // the same size, which the kernel may cap.
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  // Blocking receives with a 100 ms timeout let the thread check its stop token that often; a
  // timed-out recvfrom returns -1 and loops.
  timeval tv{0, 100000};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::jthread([this](std::stop_token stop) {
    std::array<char, 65536> buf;
    while (!stop.stop_requested()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      datagrams_.push_back({ntohs(from.sin_port), std::string(buf.data(), static_cast<std::size_t>(n))});
    }
  });
}

GroupCapture::~GroupCapture() {
  // Stops the receiver within one receive timeout and joins before the socket is destroyed.
  thread_.request_stop();
  thread_.join();
}

std::vector<std::string> GroupCapture::datagrams(const Senders& from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> kept;
  for (const auto& d : datagrams_) {
    // An empty sender list keeps everything; otherwise a datagram is kept if its source port is
    // listed.
    if (from.empty() || std::find(from.begin(), from.end(), d.from) != from.end()) kept.push_back(d.bytes);
  }
  return kept;
}

// count and bytes both work on the filtered copy from datagrams.
std::size_t GroupCapture::count(const Senders& from) const { return datagrams(from).size(); }

GroupCapture::Senders GroupCapture::senders() const {
  std::lock_guard lock(mutex_);
  Senders ports;
  for (const auto& d : datagrams_) {
    if (std::find(ports.begin(), ports.end(), d.from) == ports.end()) ports.push_back(d.from);
  }
  return ports;
}

std::size_t GroupCapture::bytes(const Senders& from) const {
  std::size_t total = 0;
  for (const auto& d : datagrams(from)) total += d.size();
  return total;
}

void GroupCapture::save(const fs::path& file, const Senders& from) const {
  // Truncates any existing file and writes the kept datagrams back to back in arrival order.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& d : datagrams(from)) out << d;
}

}  // namespace vantorelle::testing
