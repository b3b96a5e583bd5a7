#pragma once
// What commands and services may ask of the running application: emit events to the front end from
// any thread, native dialogs, opening folders/files/links, and managed state shared by commands.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct FileFilter {
  std::string name;                     // "Word document"
  std::vector<std::string> extensions;  // {"docx"}
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each returns the chosen path, or nothing when the user cancels.
  virtual std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& default_name,
                                                         const std::vector<FileFilter>& filters) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a folder or file with the desktop's default program (never through a shell); throws AppError.
  virtual void open_path(const std::filesystem::path& path) = 0;
  // Shows a file selected in the file manager (or its folder when that is not supported).
  virtual void reveal_path(const std::filesystem::path& path) = 0;
  // Opens an http, https or mailto link in the default browser or mail program; throws AppError.
  virtual void open_url(const std::string& url) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the front end; callable from any thread. Events reach the page in emit order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;

  // Managed state: one shared object per type, registered once at start-up.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Opens paths and links with xdg-open (argument vector, no shell).
class XdgOpener final : public Opener {
 public:
  void open_path(const std::filesystem::path& path) override;
  void reveal_path(const std::filesystem::path& path) override;
  void open_url(const std::string& url) override;
};

// Dialogs for a program without a window: every dialog is cancelled.
class NoDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  std::optional<std::filesystem::path> save_file(const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

// An application without a window: events go to a callback.
class HeadlessApp final : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;
  explicit HeadlessApp(EventSink sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

 private:
  std::mutex mu_;
  EventSink sink_;
  NoDialogs dialogs_;
  XdgOpener opener_;
};

}  // namespace corvane
