#pragma once
// Helpers shared by the test suites.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::support {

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

// Sets environment variables for the lifetime of the object; the old values (or their absence) are
// restored afterwards, the latest change first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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

}  // namespace corvane::support
