#include "support/test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include "utils/error.hpp"

namespace corvane::support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane_test_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedAppData::ScopedAppData() {
  if (const char* v = std::getenv("XDG_DATA_HOME")) {
    had_old_ = true;
    old_ = v;
  }
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
}

ScopedAppData::~ScopedAppData() {
  if (had_old_)
    ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

fs::path ScopedAppData::app_dir() const {
  return dir_.path() / "com.corvane.app";
}

}  // namespace corvane::support
