/*
 * Offers tests a polling wait and scoped changes to outside state: a temporary folder, environment
 * variables and file capabilities, each undone by a destructor. Scopes that touch the same
 * variable must end in reverse order of creation, or an older value is put back last.
 */
#include "support/test_support.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "utils/error.hpp"

namespace corvane::support {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it runs at least once even with a limit of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane_test_XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, as a destructor must not
  // throw.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards so the oldest value wins: "a" set to "b" and then "c" saves "a", "b" and
  // restores "b", then "a".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

// Reads dir_, which therefore has to be declared before env_ in the class.
ScopedAppData::ScopedAppData() : env_("XDG_DATA_HOME", dir_.path().c_str()) {}

fs::path ScopedAppData::app_dir() const {
  return dir_.path() / "com.corvane.app";
}

void ScopedEnv::set(const std::string& name, const char* value) {
  if (value)
    set(name, std::string(value));
  else
    unset(name);
}

namespace {

struct Caps {
  // Version 3 splits the capability sets over two 32-bit blocks; pid 0 means the calling thread.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

bool read_caps(Caps& c) {
  return ::syscall(SYS_capget, &c.head, c.data) == 0;
}

bool write_caps(Caps& c) {
  return ::syscall(SYS_capset, &c.head, c.data) == 0;
}

}  // namespace

// Clears the capabilities that let root pass file permission checks. Only the effective set
// changes; the permitted set stays, which allows the destructor to raise them again. It has to run
// on the same thread.
WithoutFileOverrides::WithoutFileOverrides() {
  Caps c;
  if (!read_caps(c)) return;
  saved_[0] = c.data[0].effective;
  saved_[1] = c.data[1].effective;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    c.data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  changed_ = write_caps(c);
}

WithoutFileOverrides::~WithoutFileOverrides() {
  if (!changed_) return;
  Caps c;
  if (!read_caps(c)) return;
  c.data[0].effective = saved_[0];
  c.data[1].effective = saved_[1];
  write_caps(c);
}

}  // namespace corvane::support
