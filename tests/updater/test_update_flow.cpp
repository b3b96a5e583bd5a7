#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "support/test_support.hpp"
#include "updater_fixture.hpp"

namespace corvane {

// The fixture's static member may have only one definition in a program, so the other test files
// that use the fixture leave it out.
test::MinisignKey* test::UpdaterTest::key_ = nullptr;

namespace {

namespace fs = std::filesystem;
using peers::FeedReply;
using test::installer_bytes;
using test::UpdaterTest;
using Kind = FeedReply::Kind;

// The folder is set to owner-only access because a run refuses an update folder that others may
// write to, and the mode of a newly created one depends on the umask.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  fs::permissions(p.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  write_file(p, bytes);
}

// Gives one entry per installer GET, in order, with "-" for a request without a Range header. The
// manifest and HEAD requests are left out, so an empty result means that no download was tried.
std::vector<std::string> ranges_of_gets(const peers::FakeUpdateFeed& feed) {
  std::vector<std::string> out;
  for (const auto& r : feed.requests())
    if (r.method == "GET" && r.path != "/latest.json") out.push_back(r.range.value_or("-"));
  return out;
}

TEST_F(UpdaterTest, FifteenSecondsAfterStartAResumedDownloadIsVerifiedAndAnnounced) {
  const std::string bytes = installer_bytes(100);
  publish("0.2.15", bytes);
  // With 40 of the 100 bytes already on disk, the run must ask for "bytes=40-" and join both parts
  // into a file that passes verification.
  write_bytes(partial_update_path(*env_, "0.2.15"), bytes.substr(0, 40));

  auto_update_task(app_);
  // The task goes on after the call returns, so the event marks the point from which files, logs
  // and requests can be checked.
  ASSERT_TRUE(app_.wait_for_event("update://ready"));
  EXPECT_EQ(waits_in_seconds(), std::vector<int64_t>{15});
  EXPECT_EQ(ranges_of_gets(feed_), std::vector<std::string>{"bytes=40-"});
  EXPECT_EQ(feed_.request_count("HEAD"), 1u);
  EXPECT_EQ(app_.events_named("update://ready")[0].payload.dump(), R"({"version":"0.2.15","notes":""})");
  EXPECT_EQ(read_file(update_installer_path(*env_, "0.2.15")), bytes);
  EXPECT_FALSE(fs::exists(partial_update_path(*env_, "0.2.15")));
  EXPECT_TRUE(logs_.sink().contains(log::Level::Info,
                                    "update 0.2.15 downloaded and verified, waiting for user confirm"));

  const auto& table = command_table();
  EXPECT_EQ(support::call_command(app_, table, "get_pending_update").value.dump(),
            R"({"version":"0.2.15","notes":""})");
  // The log is emptied so that the check below can prove that a pending update is answered from
  // the slot, without asking the feed.
  feed_.clear_requests();
  auto status = support::call_command(app_, table, "manual_check_update");
  EXPECT_TRUE(status.resolved);
  EXPECT_EQ(status.value.dump(), R"({"status":"ready","version":"0.2.15","notes":""})");
  EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(UpdaterTest, DownloadCases) {
  const std::string bytes = installer_bytes(100);
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // left by an earlier run
    // Scripted replies, used up in order; a request with no script left gets the feed's normal
    // answer, so an empty list means that nothing goes wrong.
    std::vector<FeedReply> head, gets;
    std::string error_prefix;  // "" = success
    // One entry per expected GET, in the form that ranges_of_gets returns; the waits below are the
    // pauses in seconds between attempts.
    std::vector<std::string> ranges;
    std::vector<int64_t> waits;
  } cases[] = {
      {"206 append", bytes.substr(0, 40), {}, {}, "", {"bytes=40-"}, {}},
      {"200 restarts the file", bytes.substr(0, 40), {}, {{Kind::IgnoreRange}}, "", {"bytes=40-"}, {}},
      {"no length: whole file, old partial removed",
       bytes.substr(0, 40),
       {{.head_length = ""}},
       {},
       "",
       {"-"},
       {}},
      {"wrong length is no length", bytes.substr(0, 40), {{.head_length = "1O0"}}, {}, "", {"-"}, {}},
      {"larger partial removed", std::string(150, 'z'), {}, {}, "", {"-"}, {}},
      {"length 0: complete at once, rename fails",
       std::nullopt,
       {{.head_length = "0"}},
       {},
       "No such file or directory (os error 2)",
       {},
       {}},
      {"404 is not retried",
       std::nullopt,
       {},
       {{Kind::Status, 404}},
       "download failed with status: 404 Not Found",
       {"-"},
       {}},
      {"broken body then failed send then success",
       std::nullopt,
       {},
       {{Kind::Cut, 200, 30}, {Kind::Refuse}, {}},
       "",
       {"-", "bytes=30-", "bytes=30-"},
       {2, 4}},
      {"a stall after the head is a broken body",
       std::nullopt,
       {},
       {{Kind::Stall, 200, 0}},
       "",
       {"-", "-"},
       {2}},
  };
  // In the row with a broken body, 30 bytes arrive before the cut, so the next request asks for
  // "bytes=30-". That one is refused and adds nothing, so the third asks for the same range, after
  // waits of 2 and 4 seconds. The stalled row receives no bytes, so its second request has no
  // range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same version and fixture, so a file left by one row would be taken by the
    // next as a finished download or as a partial to resume.
    fs::remove_all(folder());
    feed_.clear_requests();
    publish("0.2.15", bytes);
    feed_.script_head(c.head);
    feed_.script_get(c.gets);
    if (c.partial) write_bytes(partial_update_path(*env_, "0.2.15"), *c.partial);
    // The timers keep the waits of earlier rows too; only those added after this point belong to
    // the current row.
    const auto before = timers_.waits().size();
    const std::string err = run();
    if (c.error_prefix.empty()) {
      EXPECT_EQ(err, "");
      // Comparing the whole content catches a restart that appends: a full 200 reply added to a
      // 40-byte partial would give 140 bytes.
      EXPECT_EQ(read_file(update_installer_path(*env_, "0.2.15")), bytes);
    } else {
      EXPECT_TRUE(err.starts_with(c.error_prefix)) << err;
    }
    EXPECT_EQ(ranges_of_gets(feed_), c.ranges);
    std::vector<int64_t> waits;
    const auto all = waits_in_seconds();
    waits.assign(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(UpdaterTest, EightBrokenBodiesEndTheRunWithWaitsOfTwoToFourteenSeconds) {
  publish("0.2.15", installer_bytes(100));
  // Each reply breaks off after 5 bytes, so eight of them bring at most 40 of the 100 bytes and
  // the download cannot complete by resuming.
  std::vector<FeedReply> cut(8, FeedReply{Kind::Cut, 200, 5});
  feed_.script_get(cut);
  const std::string err = run();
  EXPECT_TRUE(err.starts_with("download failed after retries: ")) << err;
  // The wait after attempt n is 2n seconds, and none follows the eighth, so eight attempts give
  // seven waits.
  EXPECT_EQ(waits_in_seconds(), (std::vector<int64_t>{2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(feed_.request_count("GET"), 1u + 8u);  // the manifest and eight attempts
  for (int i = 1; i <= 8; ++i)
    EXPECT_TRUE(logs_.sink().contains(log::Level::Warn,
                                      "update download interrupted (attempt " + std::to_string(i) + "): "));

  // Eight refused connections: the client's text.
  feed_.script_get(std::vector<FeedReply>(8, FeedReply{Kind::Refuse}));
  const std::string err2 = run();
  // This beginning does not match "download failed after retries: ", so the check tells a
  // connection that failed last from a body that broke off last.
  EXPECT_TRUE(err2.starts_with("download failed: ")) << err2;
}

TEST_F(UpdaterTest, AShortFileFailsVerificationAndIsRemoved) {
  const std::string bytes = installer_bytes(100);
  publish("0.2.15", bytes);
  // The download itself ends normally with 99 bytes, so it is the signature that has to catch the
  // missing one.
  feed_.set_installer(bytes.substr(0, 99));  // the feed ends early: the signature is of the whole file
  const std::string err = run();
  EXPECT_TRUE(err.starts_with("signature verify failed: ")) << err;
  EXPECT_FALSE(fs::exists(update_installer_path(*env_, "0.2.15")));
  // A failed verification must leave no trace that a user could act on: no installer, no pending
  // entry and no event.
  EXPECT_FALSE(read_pending_update(*slot_));
  EXPECT_TRUE(app_.events_named("update://ready").empty());
}

TEST_F(UpdaterTest, AnExistingInstallerIsVerifiedWithoutARequest) {
  const std::string bytes = installer_bytes(100);
  publish("0.2.15", bytes, std::string("notes here"));
  // The file lies under its final name, so the run skips both HEAD and GET but still reads the
  // manifest, which supplies the signature and the notes.
  write_bytes(update_installer_path(*env_, "0.2.15"), bytes);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(feed_.request_count("HEAD"), 0u);
  EXPECT_EQ(ranges_of_gets(feed_).size(), 0u);
  EXPECT_EQ(read_pending_update(*slot_)->notes, "notes here");
}

TEST_F(UpdaterTest, TidyingKeepsOnlyTheNewVersionsFiles) {
  publish("0.3.1", installer_bytes(100));
  // An older installer and an older partial must go, while a file whose name does not follow the
  // updater's pattern must stay.
  for (const char* name : {"corvane-update-0.3.0.exe", "corvane-update-0.2.9.exe.partial", "notes.txt"})
    write_bytes(folder() / name, "x");
  // The ten bytes are also the start of the 100-byte installer, so the resumed file matches its
  // signature.
  write_bytes(folder() / "corvane-update-0.3.1.exe.partial", installer_bytes(10));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(ranges_of_gets(feed_),
            std::vector<std::string>{"bytes=10-"});  // the new version's partial stayed
  EXPECT_FALSE(fs::exists(folder() / "corvane-update-0.3.0.exe"));
  EXPECT_FALSE(fs::exists(folder() / "corvane-update-0.2.9.exe.partial"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder() / "corvane-update-0.3.1.exe"));
}

TEST_F(UpdaterTest, ANewerVerifiedUpdateReplacesAnOlderPendingOne) {
  publish("0.2.15", installer_bytes(100));
  ASSERT_EQ(run(), "");
  // The pending 0.2.15 must not stop the next run from looking further; the slot then holds only
  // the newer version, and each run has sent its own event.
  publish("0.2.16", installer_bytes(120), std::string("newer"));
  ASSERT_EQ(run(), "");
  auto info = read_pending_update(*slot_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.2.16");
  EXPECT_EQ(app_.events_named("update://ready").size(), 2u);
}

TEST_F(UpdaterTest, NothingNewerMeansOneRecordAndNoFolder) {
  publish("0.2.14", installer_bytes(10));
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(logs_.sink().contains(log::Level::Info, "already up to date"));
  // The folder is made only once there is something to download.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UpdaterTest, TheUpdateFolderMustBePrivate) {
  publish("0.2.15", installer_bytes(10));
  // A symbolic link to a folder elsewhere.
  fs::create_directories(tmp_.path() / "elsewhere");
  // Only the parent is created, because the link itself has to take the folder's name.
  fs::create_directories(folder().parent_path());
  fs::create_symlink(tmp_.path() / "elsewhere", folder());
  EXPECT_TRUE(run().ends_with("is not a private folder of this user"));
  // Removes the link, not the folder it points to, and so frees the name for the next case.
  fs::remove(folder());
  // A folder others may write to.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_TRUE(run().ends_with("is not a private folder of this user"));
  // Both refusals come before any request for the installer.
  EXPECT_TRUE(ranges_of_gets(feed_).empty());
  // A fresh one is made 0700.
  fs::remove_all(folder());
  EXPECT_EQ(run(), "");
  struct stat st {};
  // lstat does not follow links, so this looks at the entry itself; the mask then drops the file
  // type and leaves the permission bits.
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdaterTest, ASecondRunOfTheSameVersionStepsAside) {
  publish("0.2.15", installer_bytes(10));
  fs::create_directories(folder());
  // Without this the run could be refused for the folder's permissions before it reached the lock.
  fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  // Another process holds the version's lock.
  const fs::path lock = folder() / "corvane-update-0.2.15.lock";
  // An flock lock belongs to the open file description, so a second open of the same file
  // conflicts even within one process. That lets the test play the other process.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Finding the version locked is not an error: the run ends quietly with a log record and makes
  // no download request.
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(logs_.sink().contains(log::Level::Info, "update 0.2.15 is already being downloaded"));
  EXPECT_TRUE(ranges_of_gets(feed_).empty());
  ::close(fd);
  // Closing the descriptor released the lock, so the same call now downloads; the lock file being
  // left on disk does not matter.
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(read_pending_update(*slot_));
}

// A run is reported ended once it has let go of its version: a check started from that report (as a
// manual check right after a failed automatic one is) downloads anew instead of finding the version
// still being downloaded and reporting nothing.
TEST_F(UpdaterTest, ARunReportedEndedHasLetGoOfItsVersion) {
  publish("0.2.15", installer_bytes(10));
  // Each run gives up after eight refused connections, so sixteen replies make both the first run
  // and the one started from its callback fail.
  feed_.script_get(std::vector<FeedReply>(16, FeedReply{Kind::Refuse}));
  std::optional<std::string> next;
  check_and_download_update(app_, [&](std::exception_ptr first) {
    EXPECT_TRUE(first);
    // Runs inside the first run's end report. If the version were still held, this run would step
    // aside and return an empty string instead of a download error.
    next = run();
  });
  ASSERT_TRUE(support::eventually([&] { return next.has_value(); }));
  EXPECT_TRUE(next->starts_with("download failed: ")) << *next;
  EXPECT_FALSE(logs_.sink().contains(log::Level::Info, "update 0.2.15 is already being downloaded"));
}

TEST_F(UpdaterTest, ManualCheckAnswersLatestOrStartsADownload) {
  const auto& table = command_table();
  publish("0.2.14", installer_bytes(10));
  // The offered version is not newer, so nothing is started and the pending slot stays empty,
  // which the next command reports as null.
  EXPECT_EQ(support::call_command(app_, table, "manual_check_update").value.dump(), R"({"status":"latest"})");
  EXPECT_EQ(support::call_command(app_, table, "get_pending_update").value.dump(), "null");

  publish("0.2.15", installer_bytes(10), std::string("n"));
  EXPECT_EQ(support::call_command(app_, table, "manual_check_update").value.dump(),
            R"({"status":"downloading","version":"0.2.15","notes":"n"})");
  // The command answers "downloading" without waiting for the file, so the end of the download has
  // to be awaited before the event is examined.
  ASSERT_TRUE(app_.wait_for_event("update://ready"));
  EXPECT_EQ(app_.events_named("update://ready")[0].payload.dump(), R"({"version":"0.2.15","notes":"n"})");

  feed_.set_manifest("{broken");
  // A filled slot would be answered as "ready" without asking the feed, and the broken manifest
  // would not be read.
  slot_->with_lock([](auto& c) { c.reset(); });
  auto answer = support::call_command(app_, table, "manual_check_update");
  // In a manual check the manifest error reaches the caller as a rejection with the text as its
  // value.
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("the release manifest is not valid JSON"));
}

}  // namespace
}  // namespace corvane
