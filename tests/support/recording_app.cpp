/*
 * Records the events, dialogs and open requests of the code under test so that a test can check
 * them afterwards. Each recorder guards its own lists with a mutex while it writes them, and
 * emit() also wakes threads blocked in wait_for_event().
 */
#include "support/recording_app.hpp"

#include <chrono>

namespace corvane::support {

std::optional<std::filesystem::path> ScriptedDialogs::next(std::string what,
                                                           const std::vector<FileFilter>& f) {
  std::lock_guard lk(mu_);
  // Recorded before the outcome is decided, so dialogs that were cancelled or closed show up as
  // well.
  asked.push_back(std::move(what));
  filters.push_back(f);
  if (closed) throw DialogChannelClosed();
  if (answers.empty()) return std::nullopt;
  auto a = answers.front();
  answers.pop_front();
  return a;
}

void RecordingOpener::open_path(const std::filesystem::path& p) {
  std::lock_guard lk(mu_);
  opened.push_back("path:" + p.string());
}
void RecordingOpener::reveal_path(const std::filesystem::path& p) {
  std::lock_guard lk(mu_);
  opened.push_back("reveal:" + p.string());
}
void RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lk(mu_);
  opened.push_back("url:" + url);
}

void RecordingApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload});
  }
  // Notifies after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lk(mu_);
  // A copy, which the caller can walk while more events arrive.
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingApp::wait_for_event(std::string_view name, std::size_t count, int timeout_ms) const {
  std::unique_lock lk(mu_);
  // Events recorded before the call count too; call clear_events() first to wait for new ones.
  // Returns false on timeout.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void RecordingApp::clear_events() {
  std::lock_guard lk(mu_);
  events_.clear();
}

}  // namespace corvane::support
