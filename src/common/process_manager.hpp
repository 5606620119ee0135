#pragma once
// The child-process manager: external programs started as children under a
// name (the thumbnail processes, "thumb-{id}"), at most one running child per
// name, stopped by name or all at once.
//
// A shared handle: copies refer to one table, and when the last copy goes
// away every child still listed is killed and reaped.
//
// Every operation takes the table's lock for writing and holds it across the
// start of a child and across killing one and waiting for it to end, so
// checking a name and starting its child is one step and no other operation
// runs while a child is being stopped. The calls block their thread for that
// long (a kill is answered by the kernel at once).
//
// A child that exits by itself stays listed until an operation on its name
// notices; nothing is logged here.

#include "common/child_process.hpp"
#include "common/expected.hpp"

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantorelle {

struct ProcessError {
  enum class Kind {
    AlreadyRunning,  // subject: the name
    NotFound,        // subject: the name
    SpawnFailed,     // subject: the whole command line
    WaitFailed,      // subject: the name
    KillFailed,      // subject: the name
  };

  Kind kind = Kind::NotFound;
  std::string subject;
  // The system's description of the failure (SpawnFailed, WaitFailed,
  // KillFailed).
  std::string os_error;

  static ProcessError already_running(std::string name) { return {Kind::AlreadyRunning, std::move(name), {}}; }
  static ProcessError not_found(std::string name) { return {Kind::NotFound, std::move(name), {}}; }
  static ProcessError spawn_failed(std::string command_line, std::string os) {
    return {Kind::SpawnFailed, std::move(command_line), std::move(os)};
  }
  static ProcessError wait_failed(std::string name, std::string os) {
    return {Kind::WaitFailed, std::move(name), std::move(os)};
  }
  static ProcessError kill_failed(std::string name, std::string os) {
    return {Kind::KillFailed, std::move(name), std::move(os)};
  }

  // The text users see.
  std::string display() const;

  bool operator==(const ProcessError&) const = default;
};

// One started child and the command line it was started with: the program
// text, one space, then the arguments joined by single spaces, unquoted.
struct ManagedProcess {
  ChildProcess child;
  std::string command_line;
};

class ProcessManager {
 public:
  // An empty manager.
  ProcessManager();

  // Starts program with args under name. A listed child of that name that
  // still runs refuses the start (AlreadyRunning, nothing started); one that
  // has exited, or whose state cannot be queried, is replaced. A failed
  // start (SpawnFailed with the command line and the system's text) leaves a
  // previous entry of the name as it was.
  Expected<void, ProcessError> spawn(const std::string& name, const std::string& program,
                                     const std::vector<std::string>& args);

  // Whether the named child runs; a listed child that has exited (or cannot
  // be queried) is removed.
  bool is_running(const std::string& name);

  // Removes the name and ends its child: success means the child has exited
  // (a child that had already exited is not signalled).
  Expected<void, ProcessError> stop(const std::string& name);

  // Empties the table, killing and reaping every child; failures are ignored.
  void stop_all();

  // The command line of the listed child of that name.
  std::optional<std::string> command_line(const std::string& name) const;
  // The pid of the listed child of that name.
  std::optional<pid_t> pid(const std::string& name) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
