#pragma once
// Helpers shared by the test suites.

#include <filesystem>
#include <string>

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

// Points XDG_DATA_HOME at a fresh temporary folder for the lifetime of the object, so that
// app_data_dir() resolves below it; the previous value is restored afterwards.
class ScopedAppData {
 public:
  ScopedAppData();
  ~ScopedAppData();
  std::filesystem::path app_dir() const;  // <tmp>/com.corvane.app
  const std::filesystem::path& base() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace corvane::support
