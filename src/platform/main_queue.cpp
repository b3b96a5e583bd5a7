#include "platform/main_queue.hpp"

#include <exception>

#include "utils/log.hpp"

namespace corvane {

void MainQueue::push(Item item) {
  // A dropped item is destroyed by the caller, after the lock is released.
  std::lock_guard lk(mu_);
  if (closed_) return;
  items_.push_back(std::move(item));
  if (!wake_pending_) {
    wake_pending_ = true;
    // Under the lock: once close() has returned, no wake-up is on its way to the loop's owner, which
    // may be gone by then.
    if (wake_) wake_();
  }
}

void MainQueue::post_event(std::string name, std::string payload_json) {
  push(QueuedEvent{std::move(name), std::move(payload_json)});
}

void MainQueue::close() {
  std::deque<Item> dropped;
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(items_);
}

void MainQueue::post_task(std::function<void()> task) {
  push(std::move(task));
}

void MainQueue::drain(const std::function<void(std::vector<QueuedEvent>&)>& deliver) {
  std::deque<Item> items;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
    wake_pending_ = false;
  }
  std::vector<QueuedEvent> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    if (deliver) deliver(batch);
    batch.clear();
  };
  for (auto& item : items) {
    if (auto* ev = std::get_if<QueuedEvent>(&item)) {
      batch.push_back(std::move(*ev));
    } else {
      flush();
      auto& task = std::get<std::function<void()>>(item);
      try {
        if (task) task();
      } catch (const std::exception& e) {
        log::error("app_lib::platform", std::string("task on the event loop failed: ") + e.what());
      }
    }
  }
  flush();
}

}  // namespace corvane
