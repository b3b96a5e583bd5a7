#pragma once
// Helpers shared by the test suites.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace corvane::support {

// The AppError thrown by f; code "NONE" when it throws none.
inline AppError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  return AppError("NONE", "");
}

// Polls `done` until it holds; false when `limit` passed first. The limit only catches a hang: a machine
// at a quarter of its speed beside other work must pass well within it.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// A private temporary folder removed when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or removes environment variables for the lifetime of the object; their earlier values (or
// their absence) come back afterwards, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable from the start: set to `value`, or removed when `value` is nullptr.
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  // A null `value` removes the variable.
  void set(const std::string& name, const char* value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file system that fills up below `folder` (simulate_full_disk) while the object lives: the atomic
// file writes there get `room` more bytes, then fail with ENOSPC.
class ScopedFullDisk {
 public:
  ScopedFullDisk(const std::filesystem::path& folder, std::uint64_t room) {
    simulate_full_disk(folder, room);
  }
  ~ScopedFullDisk() { simulate_full_disk({}, 0); }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;
};

// Points XDG_DATA_HOME at a fresh temporary folder for the lifetime of the object, so that
// app_data_dir() resolves below it; the previous value is restored afterwards.
class ScopedAppData {
 public:
  ScopedAppData();
  std::filesystem::path app_dir() const;  // <tmp>/com.corvane.app
  const std::filesystem::path& base() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Drops the file-access overrides (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) from the calling
// thread's effective capabilities while the object lives, so that a test run as root meets file modes
// (an unreadable file, a read-only file or folder) as a user does. Nothing changes for a user who has
// none of them. Only the calling thread is affected: run the code under test on it.
class WithoutFileOverrides {
 public:
  WithoutFileOverrides();
  ~WithoutFileOverrides();
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

 private:
  uint32_t saved_[2] = {0, 0};
  bool changed_ = false;
};

}  // namespace corvane::support
