#include "common/named_task_registry.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vantorelle {

std::string NamedTaskError::display() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "session '" + key + "' is already running";
    case Kind::NotFound:
      return "session '" + key + "' not found";
  }
  return {};
}

namespace {

// A body that runs once every task in `before` has ended. Aborted while it
// waits, it ends without running the body (which is destroyed unstarted).
boost::asio::awaitable<void> after(std::vector<TaskHandle> before, boost::asio::awaitable<void> body) {
  for (const auto& task : before) co_await task.finished();
  co_await std::move(body);
}

// Never aborted by anyone: it only stands for the end of the tasks it awaits.
boost::asio::awaitable<void> all_ended(std::vector<TaskHandle> tasks) {
  for (const auto& task : tasks) co_await task.finished();
}

}  // namespace

struct NamedTaskRegistry::Table {
  explicit Table(boost::asio::any_io_executor e) : ex(std::move(e)) {}

  const boost::asio::any_io_executor ex;
  mutable std::shared_mutex mu;
  std::map<std::string, TaskHandle> tasks;
  // Per key, the tasks stopped or replaced that may still be winding down.
  std::map<std::string, std::vector<TaskHandle>> retiring;

  // Under the lock: requests the abort and keeps the task as a predecessor
  // of the key until it has ended; forgets predecessors that have ended.
  void retire(const std::string& key, TaskHandle task) {
    task.abort();
    for (auto it = retiring.begin(); it != retiring.end();) {
      std::erase_if(it->second, [](const TaskHandle& t) { return t.is_finished(); });
      it = it->second.empty() ? retiring.erase(it) : std::next(it);
    }
    if (!task.is_finished()) retiring[key].push_back(std::move(task));
  }

  // Under the lock: the key's predecessors that have not ended yet.
  std::vector<TaskHandle> winding_down(const std::string& key) const {
    std::vector<TaskHandle> found;
    if (auto it = retiring.find(key); it != retiring.end()) {
      for (const auto& task : it->second) {
        if (!task.is_finished()) found.push_back(task);
      }
    }
    return found;
  }

  // Under the lock: spawns the body, behind the key's predecessors that have
  // not ended yet.
  TaskHandle spawn(const std::string& key, boost::asio::awaitable<void> body) {
    std::vector<TaskHandle> before = winding_down(key);
    if (before.empty()) return spawn_task(ex, key, std::move(body));
    return spawn_task(ex, key, after(std::move(before), std::move(body)));
  }

  // Under the lock, right after the key's task was retired: a handle that
  // finishes once every task of the key still winding down has ended. A
  // task stopped while it waited for its predecessors ends at once, while
  // they may not have yet; its handle alone would promise too early.
  TaskHandle end_of(const std::string& key, TaskHandle stopped) const {
    std::vector<TaskHandle> line = winding_down(key);
    if (line.empty()) return stopped;
    if (line.size() == 1) return line.front();
    return spawn_task(ex, key + " ending", all_ended(std::move(line)));
  }

  void stop_all() {
    std::unique_lock lock(mu);
    for (auto& [key, task] : tasks) task.abort();
    tasks.clear();
    retiring.clear();
  }

  // The last handle going away aborts every listed task.
  ~Table() { stop_all(); }
};

NamedTaskRegistry::NamedTaskRegistry(boost::asio::any_io_executor ex)
    : table_(std::make_shared<Table>(std::move(ex))) {}

Expected<void, NamedTaskError> NamedTaskRegistry::start(const std::string& key, boost::asio::awaitable<void> body) {
  // Declared before the lock, so a refused body is destroyed after it is
  // released: destroying an unstarted body runs the destructors of whatever
  // it was given, which must not happen under the lock.
  boost::asio::awaitable<void> offered = std::move(body);
  std::unique_lock lock(table_->mu);
  auto it = table_->tasks.find(key);
  if (it != table_->tasks.end() && !it->second.is_finished()) return unexpected(NamedTaskError::already_running(key));
  TaskHandle task = table_->spawn(key, std::move(offered));
  table_->tasks.insert_or_assign(key, std::move(task));
  return {};
}

void NamedTaskRegistry::restart(const std::string& key, boost::asio::awaitable<void> body) {
  std::unique_lock lock(table_->mu);
  auto node = table_->tasks.extract(key);
  if (!node.empty()) table_->retire(key, std::move(node.mapped()));
  TaskHandle task = table_->spawn(key, std::move(body));
  table_->tasks.insert_or_assign(key, std::move(task));
}

Expected<TaskHandle, NamedTaskError> NamedTaskRegistry::take(const std::string& key) {
  std::unique_lock lock(table_->mu);
  auto node = table_->tasks.extract(key);
  if (node.empty()) return unexpected(NamedTaskError::not_found(key));
  TaskHandle task = std::move(node.mapped());
  table_->retire(key, task);
  return table_->end_of(key, std::move(task));
}

Expected<void, NamedTaskError> NamedTaskRegistry::stop(const std::string& key) {
  auto taken = take(key);
  if (!taken) return unexpected(std::move(taken).error());
  return {};
}

boost::asio::awaitable<void> NamedTaskRegistry::stop_and_wait(std::string key) {
  // Aborted and awaited outside the lock; a default handle is finished.
  auto taken = take(key);
  return taken ? taken->finished() : TaskHandle().finished();
}

bool NamedTaskRegistry::is_running(const std::string& key) {
  std::unique_lock lock(table_->mu);
  auto it = table_->tasks.find(key);
  if (it == table_->tasks.end()) return false;
  if (!it->second.is_finished()) return true;
  table_->tasks.erase(it);
  return false;
}

void NamedTaskRegistry::stop_all() { table_->stop_all(); }

TaskHandle NamedTaskRegistry::handle(const std::string& key) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->tasks.find(key);
  return it == table_->tasks.end() ? TaskHandle() : it->second;
}

}  // namespace vantorelle
