#pragma once
// A private app data folder, credential key, temp folder (TMPDIR) and backup folder for each test, with
// helpers to lay out and compare file trees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/backup_commands.hpp"
#include "services/backup/backup_config.hpp"
#include "support/command_calls.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace corvane::testing_backup {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

inline void put(const fs::path& root, const Tree& files) {
  for (const auto& [rel, content] : files) write_file(root / rel, content);
}

// Every regular file below `root` (links not followed).
inline Tree read_tree(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file())
      out[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
  return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a Python 3 script (given on standard input) with arguments; true when it exits with 0.
inline bool run_python(const std::string& script, const std::string& args) {
  fs::path file = fs::temp_directory_path() / ("script-" + random_alnum_string(6) + ".py");
  write_file(file, script);
  int rc = std::system(("/usr/bin/python3 " + file.string() + " " + args).c_str());
  fs::remove(file);
  return rc == 0;
}

inline std::string error_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code + ": " + e.message;
  }
  return "ok";
}

// The local time zone set to `tz` (a TZ value such as "CST-8") while the object lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::make_unique<support::ScopedEnv>("TZ", tz)) {
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::unique_ptr<support::ScopedEnv> env_;
};

class BackupTest : public ::testing::Test {
 protected:
  support::ScopedAppData data;
  support::ScopedCredentialStore credentials;
  support::TempDir temp;
  support::ScopedEnv env{"TMPDIR", nullptr};
  support::TempDir outside;  // holds the backup folder
  support::RecordingApp app;
  CommandTable table;

  BackupTest() {
    env.set("TMPDIR", (temp.path() / "tmp").string());
    fs::create_directories(temp.path() / "tmp");
    register_backup_commands(table);
  }

  fs::path app_dir() const { return app_data_dir(); }
  fs::path tmp_dir() const { return temp.path() / "tmp"; }
  fs::path backup_dir() const { return outside.path() / "backups"; }

  void configure(const fs::path& dir, uint32_t max_backups = 10) {
    update_backup_config([&](BackupConfig& c) {
      c.local.backup_dir = dir.string();
      c.local.max_backups = max_backups;
    });
  }

  support::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call_command(app, table, name, std::move(args));
  }

  // Starts corvane-invoke with `command` and its JSON arguments: the command as the window runs it, in a
  // process of its own, with the same folders (its standard output goes to /dev/null). `env` ("NAME=value")
  // adds variables for that process alone.
  pid_t spawn_invoke(const std::string& command, const std::string& args,
                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        vars.emplace_back(v);
    }
    vars.push_back("XDG_CONFIG_HOME=" + (temp.path() / "config").string());
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = CORVANE_INVOKE;
    std::string cmd = command, json = args;
    char* argv[] = {program.data(), cmd.data(), json.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("corvane-invoke did not start");
    return pid;
  }

  // The wait status of a process started above, once it has ended.
  static int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

}  // namespace corvane::testing_backup
