/*
 * Checks how a downloaded, verified update waits in a shared slot until it is installed. A run
 * against the fake feed fills the slot and leaves the installer on disk; installing takes the
 * update out, verifies the file again and starts it. The tests disturb one link of that chain at a
 * time: the bytes, the file itself, the start or the slot's lock. The slot is emptied even when
 * the install fails, so a second attempt finds nothing pending.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "support/test_support.hpp"
#include "updater_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::installer_bytes;
using test::UpdaterTest;

class UpdateSlotTest : public UpdaterTest {
 protected:
  // A verified update in the slot, its installer on disk.
  void fill(const std::string& version, std::optional<std::string> notes = std::nullopt) {
    publish(version, installer_bytes(64), notes);
    // ASSERT_EQ returns from this helper alone, so after a failed run the calling test still goes
    // on with an empty slot.
    ASSERT_EQ(run(), "");
  }
  std::string install_error() {
    try {
      // The fixture's exit hook just records the code, so a successful install comes back here and
      // yields "".
      install_update(*slot_, *env_);
    } catch (const TextError& e) {
      return e.text;
    }
    return "";
  }
  void poison() {
    // An exception leaving with_lock marks the lock as poisoned for later users. The lambda needs
    // its explicit int result, since a body that only throws would deduce void.
    EXPECT_THROW(slot_->with_lock([](auto&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }
};

TEST_F(UpdateSlotTest, EmptySlot) {
  EXPECT_FALSE(read_pending_update(*slot_));
  EXPECT_EQ(install_error(), "no pending update");
  auto answer = support::call_command(app_, command_table(), "install_pending_update");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "no pending update");
}

TEST_F(UpdateSlotTest, InstallStartsTheVerifiedInstallerAndEndsTheProgram) {
  fill("0.2.15");
  EXPECT_EQ(read_pending_update(*slot_)->notes, "");
  auto answer = support::call_command(app_, command_table(), "install_pending_update");
  EXPECT_TRUE(answer.resolved);
  EXPECT_TRUE(answer.value.is_null());
  const fs::path run_file = folder() / "corvane-update-0.2.15-install.run";
  EXPECT_EQ(spawned_, std::vector<std::string>{run_file.string()});
  EXPECT_EQ(spawn_args_, (std::vector<std::string>{"--quiet", "--nox11", "--", "--passive", "--wait-pid",
                                                   std::to_string(::getpid()), "--relaunch"}));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(read_file(run_file), installer_bytes(64));
  struct stat st {};
  // lstat does not follow links, and on Linux a symlink's own mode reads 0777, so the 0700 check
  // also rules out a link.
  ASSERT_EQ(::lstat(run_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Taken out whatever happens next.
  EXPECT_FALSE(read_pending_update(*slot_));
  EXPECT_EQ(install_error(), "no pending update");
}

TEST_F(UpdateSlotTest, ATamperedInstallerIsRefusedAndRemoved) {
  fill("0.2.15");
  // The length stays at 64 bytes: only the last one changes, from 'z' to 'X'. A size check would
  // miss this.
  write_file(update_installer_path(*env_, "0.2.15"), installer_bytes(63) + "X");
  const std::string err = install_error();
  EXPECT_TRUE(err.starts_with("signature verify failed: ")) << err;
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(fs::exists(update_installer_path(*env_, "0.2.15")));
  EXPECT_FALSE(read_pending_update(*slot_));
}

TEST_F(UpdateSlotTest, ADeletedInstallerGivesTheFileErrorAndEmptiesTheSlot) {
  fill("0.2.15");
  fs::remove(update_installer_path(*env_, "0.2.15"));
  EXPECT_EQ(install_error(), "No such file or directory (os error 2)");
  EXPECT_EQ(support::call_command(app_, command_table(), "get_pending_update").value.dump(), "null");
}

TEST_F(UpdateSlotTest, AFailedStartIsReportedAndNothingEnds) {
  fill("0.2.15");
  // Returned text means the start failed; the fixture's own hook returns nullopt for success.
  env_->spawn = [](const fs::path&, const std::vector<std::string>&) -> std::optional<std::string> {
    return "Permission denied (os error 13)";
  };
  EXPECT_EQ(install_error(), "failed to start the installer: Permission denied (os error 13)");
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(install_error(), "no pending update");
}

TEST_F(UpdateSlotTest, APoisonedLock) {
  fill("0.2.15");
  poison();
  // Reading treats a poisoned slot as empty, while installing and running report the lock error.
  EXPECT_FALSE(read_pending_update(*slot_));
  EXPECT_EQ(install_error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(support::call_command(app_, command_table(), "get_pending_update").value.dump(), "null");
  // A run that verifies an installer cannot fill it.
  EXPECT_EQ(run(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(fs::exists(update_installer_path(*env_, "0.2.15")));
  // A manual check still checks.
  auto answer = support::call_command(app_, command_table(), "manual_check_update");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value["status"], "downloading");
  // The started task fails at the slot and only logs it.
  const std::string text = "manual update download failed: poisoned lock: another task failed inside";
  // The command has answered before its background task fails, so the log line has to be polled
  // for.
  EXPECT_TRUE(support::eventually([&] { return logs_.sink().contains(log::Level::Warn, text); }));
}

}  // namespace
}  // namespace corvane
