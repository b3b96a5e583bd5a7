#pragma once
// An application handle for tests: records events, scripted dialogs and opener.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/dialog_closed.hpp"

namespace corvane::support {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class ScriptedDialogs final : public Dialogs {
 public:
  // Answers to the next dialogs, in order; an empty queue answers "cancelled".
  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<std::string> asked;                // "pick_file", "pick_folder", "save_file:<default name>"
  std::vector<std::vector<FileFilter>> filters;  // the filters of each dialog, in order
  // When set, every dialog ends without an answer (DialogChannelClosed), as when the shell is gone.
  bool closed = false;

  std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& f) override {
    return next("pick_file", f);
  }
  std::optional<std::filesystem::path> pick_folder() override { return next("pick_folder", {}); }
  std::optional<std::filesystem::path> save_file(const std::string& name,
                                                 const std::vector<FileFilter>& f) override {
    return next("save_file:" + name, f);
  }

 private:
  std::optional<std::filesystem::path> next(std::string what, const std::vector<FileFilter>& f);
  std::mutex mu_;
};

class RecordingOpener final : public Opener {
 public:
  std::vector<std::string> opened;  // "path:<p>", "reveal:<p>", "url:<u>"
  void open_path(const std::filesystem::path& p) override;
  void reveal_path(const std::filesystem::path& p) override;
  void open_url(const std::string& url) override;

 private:
  std::mutex mu_;
};

class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  // Waits (up to `timeout_ms`) until an event with this name has been emitted `count` times.
  bool wait_for_event(std::string_view name, std::size_t count = 1, int timeout_ms = 10000) const;
  void clear_events();

  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  RecordingOpener& recording_opener() { return opener_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  ScriptedDialogs dialogs_;
  RecordingOpener opener_;
};

}  // namespace corvane::support
