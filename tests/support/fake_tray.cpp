/*
 * A scripted TrayBackend for tests. FakeTrayBackend does all its work on a shared FakeTray's state
 * under that tray's mutex m_. The test side injects failures (fail_*, throw_at_icon, break_loop)
 * and posts event batches through deliver. deliver waits for the loop to run, queues the batch in
 * inbox_ and waits until run_event_loop marks its id handled. The loop moves each batch into
 * pending queues and calls after_batch with the lock released, so the code under test can drain
 * them through next_menu_event and next_icon_event. cv_ wakes both sides on each state change.
 */
#include "support/fake_tray.hpp"

#include <stdexcept>
#include <utility>

namespace vantorelle {

class FakeTrayBackend final : public TrayBackend {
 public:
  explicit FakeTrayBackend(std::shared_ptr<FakeTray> tray) : tray_(std::move(tray)) {}

  // Marks the tray dropped, clears the icon and wakes waiters, so wait_until_dropped and a waiting
  // deliver return.
  ~FakeTrayBackend() override {
    std::lock_guard lock(tray_->m_);
    tray_->dropped_ = true;
    tray_->icon_.reset();
    tray_->cv_.notify_all();
  }

  Expected<void, std::string> build_event_loop() override {
    std::lock_guard lock(tray_->m_);
    if (tray_->fail_loop_) return unexpected(*tray_->fail_loop_);
    return {};
  }

  Expected<std::string, std::string> append_menu_item(const std::string& text) override {
    std::lock_guard lock(tray_->m_);
    // A scripted failure for this text adds no item. Ids follow the count of items added, so the
    // first added item is "fake-item-1".
    if (auto it = tray_->fail_append_.find(text); it != tray_->fail_append_.end()) return unexpected(it->second);
    std::string id = "fake-item-" + std::to_string(tray_->menu_ids_.size() + 1);
    tray_->menu_texts_.push_back(text);
    tray_->menu_ids_.push_back(id);
    return id;
  }

  Expected<void, std::string> build_icon(const TrayIconSpec& spec) override {
    std::lock_guard lock(tray_->m_);
    // A scripted throw takes precedence over a scripted failure.
    if (tray_->throw_icon_) throw std::runtime_error(*tray_->throw_icon_);
    if (tray_->fail_icon_) return unexpected(*tray_->fail_icon_);
    tray_->icon_ = FakeTrayIcon{spec.tooltip, spec.width, spec.height,
                                std::vector<std::uint8_t>(spec.rgba.begin(), spec.rgba.end()),
                                spec.menu_on_left_click};
    return {};
  }

  Expected<void, std::string> run_event_loop(const std::function<void()>& after_batch) override {
    // Declared before the lock so that it runs after the lock is released,
    // also when the handler throws.
    struct EndGuard {
      FakeTray& tray;
      // Sets ended_ on every way out of the loop, so deliver stops waiting on a batch that will
      // never be handled.
      ~EndGuard() {
        std::lock_guard lock(tray.m_);
        tray.running_ = false;
        tray.ended_ = true;
        tray.cv_.notify_all();
      }
    } guard{*tray_};

    std::unique_lock lock(tray_->m_);
    tray_->running_ = true;
    tray_->cv_.notify_all();
    for (;;) {
      tray_->cv_.wait(lock, [&] { return tray_->break_loop_ || !tray_->inbox_.empty(); });
      // break_loop is checked before the inbox, so batches still queued are left unhandled.
      if (tray_->break_loop_) return unexpected(*tray_->break_loop_);
      auto batch = std::move(tray_->inbox_.front());
      tray_->inbox_.pop_front();
      for (auto& e : batch.menu) tray_->pending_menu_.push_back(std::move(e));
      for (auto& e : batch.icon) tray_->pending_icon_.push_back(e);
      // after_batch runs unlocked because the handler calls next_menu_event and next_icon_event,
      // which take m_. That mutex is not recursive.
      lock.unlock();
      after_batch();
      lock.lock();
      // handled_ is set only after after_batch returns, so deliver reports success only once the
      // handler has run.
      tray_->handled_ = batch.id;
      tray_->cv_.notify_all();
      // An exit requested during after_batch ends the loop after this batch is marked handled.
      if (tray_->exit_requested_) return {};
    }
  }

  std::optional<TrayMenuEvent> next_menu_event() override {
    std::lock_guard lock(tray_->m_);
    if (tray_->pending_menu_.empty()) return std::nullopt;
    auto e = std::move(tray_->pending_menu_.front());
    tray_->pending_menu_.pop_front();
    return e;
  }

  std::optional<TrayIconEvent> next_icon_event() override {
    std::lock_guard lock(tray_->m_);
    if (tray_->pending_icon_.empty()) return std::nullopt;
    auto e = tray_->pending_icon_.front();
    tray_->pending_icon_.pop_front();
    return e;
  }

  void request_exit() override {
    std::lock_guard lock(tray_->m_);
    tray_->exit_requested_ = true;
    ++tray_->exit_requests_;
  }

 private:
  std::shared_ptr<FakeTray> tray_;
};

// shared_from_this requires the FakeTray to be owned by a shared_ptr. The backend keeps the tray
// alive.
std::unique_ptr<TrayBackend> FakeTray::backend() { return std::make_unique<FakeTrayBackend>(shared_from_this()); }

void FakeTray::fail_event_loop(std::string error) {
  std::lock_guard lock(m_);
  fail_loop_ = std::move(error);
}

void FakeTray::fail_append(std::string item_text, std::string error) {
  std::lock_guard lock(m_);
  fail_append_[std::move(item_text)] = std::move(error);
}

void FakeTray::fail_icon(std::string error) {
  std::lock_guard lock(m_);
  fail_icon_ = std::move(error);
}

void FakeTray::throw_at_icon(std::string message) {
  std::lock_guard lock(m_);
  throw_icon_ = std::move(message);
}

void FakeTray::break_loop(std::string error) {
  std::lock_guard lock(m_);
  break_loop_ = std::move(error);
  cv_.notify_all();
}

// Returns false if the loop is not running within patience. Batch ids count up from 1. The final
// check makes a loop that ended before handling this batch count as failure.
bool FakeTray::deliver(Batch batch) {
  std::unique_lock lock(m_);
  // The tray reports itself up just before its loop starts.
  cv_.wait_for(lock, patience, [&] { return running_ || ended_ || dropped_; });
  if (!running_) return false;
  batch.id = ++posted_;
  const auto id = batch.id;
  inbox_.push_back(std::move(batch));
  cv_.notify_all();
  return cv_.wait_for(lock, patience, [&] { return handled_ >= id || ended_; }) && handled_ >= id;
}

// A text with no matching item becomes "no-item-named-<text>", an id that no appended item has. If
// several items share a text, the last one's id is used.
bool FakeTray::choose(std::initializer_list<std::string_view> item_texts) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(m_);
    for (auto text : item_texts) {
      std::string id = "no-item-named-" + std::string(text);
      for (std::size_t i = 0; i < menu_texts_.size(); ++i) {
        if (menu_texts_[i] == text) id = menu_ids_[i];
      }
      ids.push_back(std::move(id));
    }
  }
  return send_menu_ids(std::move(ids));
}

bool FakeTray::send_menu_ids(std::vector<std::string> ids) {
  Batch batch;
  for (auto& id : ids) batch.menu.push_back(TrayMenuEvent{std::move(id)});
  return deliver(std::move(batch));
}

bool FakeTray::send_icon_events(std::vector<TrayIconEvent> events) {
  Batch batch;
  batch.icon = std::move(events);
  return deliver(std::move(batch));
}

std::vector<std::string> FakeTray::menu() const {
  std::lock_guard lock(m_);
  return menu_texts_;
}

std::optional<FakeTrayIcon> FakeTray::icon() const {
  std::lock_guard lock(m_);
  return icon_;
}

int FakeTray::exit_requests() const {
  std::lock_guard lock(m_);
  return exit_requests_;
}

bool FakeTray::loop_running() const {
  std::lock_guard lock(m_);
  return running_;
}

bool FakeTray::wait_until_dropped() const {
  std::unique_lock lock(m_);
  // Returns false if the backend is still alive after patience.
  return cv_.wait_for(lock, patience, [&] { return dropped_; });
}

}  // namespace vantorelle
