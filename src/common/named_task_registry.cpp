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

struct NamedTaskRegistry::Table {
  explicit Table(boost::asio::any_io_executor e) : ex(std::move(e)) {}

  const boost::asio::any_io_executor ex;
  mutable std::shared_mutex mu;
  std::map<std::string, TaskHandle> tasks;

  void stop_all() {
    std::unique_lock lock(mu);
    for (auto& [key, task] : tasks) task.abort();
    tasks.clear();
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
  TaskHandle task = spawn_task(table_->ex, key, std::move(offered));
  table_->tasks.insert_or_assign(key, std::move(task));
  return {};
}

Expected<void, NamedTaskError> NamedTaskRegistry::stop(const std::string& key) {
  std::unique_lock lock(table_->mu);
  auto node = table_->tasks.extract(key);
  if (node.empty()) return unexpected(NamedTaskError::not_found(key));
  node.mapped().abort();
  return {};
}

boost::asio::awaitable<void> NamedTaskRegistry::stop_and_wait(std::string key) {
  TaskHandle task;
  {
    std::unique_lock lock(table_->mu);
    auto node = table_->tasks.extract(key);
    if (!node.empty()) task = std::move(node.mapped());
  }
  // Aborted and awaited outside the lock; a default handle is finished.
  return task.stopped();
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
