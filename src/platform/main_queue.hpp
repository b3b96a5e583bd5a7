#pragma once
// A first-in, first-out queue of work for the event-loop thread, fed from any thread: events for the
// page and tasks (answers to calls, window actions). Everything runs on the loop thread in the order it
// was posted; consecutive events are handed over as one batch.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

struct QueuedEvent {
  std::string name;
  std::string payload_json;  // the payload already written as JSON text
};

class MainQueue {
 public:
  // `wake` asks the loop to call drain() soon; it is called from the posting thread, at most once
  // between two drains, with the queue's lock held (it must not post).
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post_event(std::string name, std::string payload_json);
  void post_task(std::function<void()> task);

  // On the loop thread: runs everything queued so far, in order. Runs of events go to `deliver` as one
  // batch. Work posted while draining waits for the next drain.
  void drain(const std::function<void(std::vector<QueuedEvent>&)>& deliver);

  // Drops everything queued and everything posted later; the loop is not woken again.
  void close();

 private:
  using Item = std::variant<QueuedEvent, std::function<void()>>;
  void push(Item item);

  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<Item> items_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace corvane
