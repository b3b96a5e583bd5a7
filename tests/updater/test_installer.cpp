// The whole road of a Linux release: scripts/release packs a stub program with makeself and signs it
// with minisign; the updater fetches and verifies it from the fake feed, and the real spawner starts it
// in passive mode; the installer waits for the old process to end, installs into a temporary HOME and
// starts the stub, which leaves a marker.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"
#include "updater_fixture.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::UpdaterTest;

const fs::path kSourceDir = CORVANE_SOURCE_DIR;

// Waits until the file holds `text`: the relaunched stub creates it before it writes to it.
bool wait_for_text(const fs::path& p, const std::string& text) {
  return support::eventually([&] {
    std::error_code ec;
    return fs::exists(p, ec) && read_file(p) == text;
  });
}

TEST_F(UpdaterTest, AReleaseInstallsInPassiveModeOnceTheOldProcessHasEnded) {
  if (test::run_shell("command -v makeself >/dev/null && command -v setsid >/dev/null") != 0)
    GTEST_SKIP() << "makeself is not installed (scripts/setup installs it)";
  const fs::path home = tmp_.path() / "home";
  const fs::path out = tmp_.path() / "release";
  fs::create_directories(home);
  const fs::path stub = tmp_.path() / "stub";
  write_file(stub, "#!/bin/sh\necho relaunched > \"$HOME/relaunched\"\n");
  fs::permissions(stub, fs::perms::owner_all);

  const std::string name = "corvane-0.2.15-linux-" + std::string(updater_platform_key().substr(6)) + ".run";
  ASSERT_EQ(
      test::run_shell(test::shell_quote((kSourceDir / "scripts/release").string()) + " " +
                      test::shell_quote(key_->secret_key_path().string()) + " --program " +
                      test::shell_quote(stub.string()) + " --version 0.2.15 --url-base " + feed_.base_url() +
                      " --out " + test::shell_quote(out.string()) + " >/dev/null 2>&1"),
      0);
  feed_.set_installer(read_file(out / name), "/" + name);
  feed_.set_manifest(read_file(out / "latest.json"));

  support::ScopedEnv env;
  env.set("HOME", home.string());
  env.unset("XDG_CACHE_HOME");
  env.unset("XDG_DATA_HOME");
  // The "old program": a child the installer must wait for.
  pid_t old_pid = 0;
  char sleep_arg[] = "sleep";
  char secs[] = "60";
  char* argv[] = {sleep_arg, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&old_pid, "sleep", nullptr, nullptr, argv, environ), 0);
  env_->wait_pid = old_pid;
  env_->spawn = nullptr;  // the real spawner

  ASSERT_EQ(run(), "");
  install_update(*slot_, *env_);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_FALSE(fs::exists(home / ".local/opt/corvane"));  // still waiting for the old process

  ::kill(old_pid, SIGTERM);
  ::waitpid(old_pid, nullptr, 0);
  ASSERT_TRUE(wait_for_text(home / "relaunched", "relaunched\n"));
  EXPECT_TRUE(fs::is_regular_file(home / ".local/opt/corvane/corvane"));
  EXPECT_EQ(fs::read_symlink(home / ".local/bin/corvane"), home / ".local/opt/corvane/corvane");
  EXPECT_NE(read_file(home / ".local/share/applications/corvane.desktop").find("Exec="), std::string::npos);
  EXPECT_NE(read_file(home / ".cache/corvane-updater/install.log").find("installed into"), std::string::npos);
}

}  // namespace
}  // namespace corvane
