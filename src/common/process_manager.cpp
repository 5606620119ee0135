#include "common/process_manager.hpp"

#include <mutex>
#include <utility>

namespace vantorelle {

namespace {

std::string build_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  line.push_back(' ');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }
  return line;
}

// Ends one child for good: no signal when it has already exited, otherwise
// SIGKILL and an unbounded wait.
Expected<void, ProcessError> kill_and_wait(const std::string& name, ChildProcess& child) {
  auto state = child.try_wait();
  if (!state) return unexpected(ProcessError::wait_failed(name, state.error().message()));
  if (*state) return {};
  if (auto k = child.kill(); !k) return unexpected(ProcessError::kill_failed(name, k.error().message()));
  if (auto w = child.wait(); !w) return unexpected(ProcessError::wait_failed(name, w.error().message()));
  return {};
}

}  // namespace

std::string ProcessError::display() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "process '" + subject + "' is already running";
    case Kind::NotFound:
      return "process '" + subject + "' not found";
    case Kind::SpawnFailed:
      return "failed to spawn '" + subject + "': " + os_error;
    case Kind::WaitFailed:
      return "failed to wait on '" + subject + "': " + os_error;
    case Kind::KillFailed:
      return "failed to kill '" + subject + "': " + os_error;
  }
  return {};
}

struct ProcessManager::Table {
  mutable std::shared_mutex mu;
  std::map<std::string, ManagedProcess> processes;

  void stop_all() {
    std::unique_lock lock(mu);
    auto taken = std::exchange(processes, {});
    for (auto& [name, proc] : taken) (void)kill_and_wait(name, proc.child);
    // Dropping the entries closes their descriptors; every child has been
    // reaped above unless its wait failed, in which case the drop retries.
  }

  // The last handle going away ends every child still listed.
  ~Table() { stop_all(); }
};

ProcessManager::ProcessManager() : table_(std::make_shared<Table>()) {}

Expected<void, ProcessError> ProcessManager::spawn(const std::string& name, const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::unique_lock lock(table_->mu);
  auto it = table_->processes.find(name);
  if (it != table_->processes.end()) {
    auto state = it->second.child.try_wait();
    // A failed query counts as not running: the entry gets replaced.
    if (state && !*state) return unexpected(ProcessError::already_running(name));
  }
  std::string line = build_command_line(program, args);
  auto child = ChildProcess::spawn(program, args);
  if (!child) return unexpected(ProcessError::spawn_failed(std::move(line), child.error().message()));
  // A replaced entry's child has exited and been reaped, or is no longer
  // ours to signal, so dropping it kills nothing.
  table_->processes.insert_or_assign(name, ManagedProcess{std::move(*child), std::move(line)});
  return {};
}

bool ProcessManager::is_running(const std::string& name) {
  std::unique_lock lock(table_->mu);
  auto it = table_->processes.find(name);
  if (it == table_->processes.end()) return false;
  auto state = it->second.child.try_wait();
  if (state && !*state) return true;
  table_->processes.erase(it);
  return false;
}

Expected<void, ProcessError> ProcessManager::stop(const std::string& name) {
  std::unique_lock lock(table_->mu);
  auto node = table_->processes.extract(name);
  if (node.empty()) return unexpected(ProcessError::not_found(name));
  return kill_and_wait(name, node.mapped().child);
}

void ProcessManager::stop_all() { table_->stop_all(); }

std::optional<std::string> ProcessManager::command_line(const std::string& name) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->processes.find(name);
  if (it == table_->processes.end()) return std::nullopt;
  return it->second.command_line;
}

std::optional<pid_t> ProcessManager::pid(const std::string& name) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->processes.find(name);
  if (it == table_->processes.end()) return std::nullopt;
  return it->second.child.pid();
}

}  // namespace vantorelle
