/*
 * Covers the error type and the file helpers declared beside it. Errors are checked as a JSON
 * value, as JSON text and as plain text; the helpers are run on real files in temporary folders.
 * The last test sets up leftovers of earlier atomic writes and checks which of them the next write
 * may delete.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace fs = std::filesystem;
using corvane::AppError;

TEST(AppErrorTest, JsonValueAndTextForms) {
  AppError e("IO_ERROR", "路径\"x\\y\"\n\t\x01\b\f\r end");
  auto v = corvane::app_error_to_value(e);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.begin().key(), "code");
  EXPECT_EQ(v["message"], e.message);
  EXPECT_EQ(corvane::app_error_json(e),
            "{\"code\":\"IO_ERROR\",\"message\":\"路径\\\"x\\\\y\\\"\\n\\t\\u0001\\b\\f\\r end\"}");
  EXPECT_EQ(e.to_text(), "IO_ERROR: 路径\"x\\y\"\n\t\x01\b\f\r end");
  EXPECT_EQ(corvane::app_error_json(AppError("X", "")), "{\"code\":\"X\",\"message\":\"\"}");
}

TEST(AppErrorTest, AppDataDirFollowsXdgAndIsRecreated) {
  corvane::support::ScopedAppData data;
  fs::path dir = corvane::app_data_dir();
  EXPECT_EQ(dir, data.app_dir());
  EXPECT_TRUE(fs::is_directory(dir));
  // The folder is made on each call rather than once, so deleting it while the program runs does
  // no lasting harm.
  fs::remove_all(dir);
  EXPECT_EQ(corvane::app_data_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(AppErrorTest, AppDataDirWithoutAnyBaseIsDirError) {
  corvane::support::ScopedAppData data;
  // Copied into a string before unsetenv, since the pointer from getenv may not outlive the
  // change. The test puts HOME back itself at the end.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  try {
    corvane::app_data_dir();
    ADD_FAILURE() << "expected DIR_ERROR";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "DIR_ERROR");
    EXPECT_EQ(e.message, "Cannot determine app data directory");
  }
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

TEST(AppErrorTest, FileHelpers) {
  corvane::support::TempDir tmp;
  fs::path f = tmp.path() / "a" / "b" / "c.txt";
  corvane::write_file(f, "first content");
  // Shorter than the first text, so a write that did not truncate would leave its tail behind.
  corvane::write_file(f, "2nd");
  EXPECT_EQ(corvane::read_file(f), "2nd");

  corvane::write_file_atomic(tmp.path() / "n" / "s.json", "{}", 0600);
  EXPECT_EQ(corvane::read_file(tmp.path() / "n" / "s.json"), "{}");
  EXPECT_EQ(fs::status(tmp.path() / "n" / "s.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry: the temporary file must be gone after the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "n"), fs::directory_iterator()), 1);

  corvane::remove_file_if_exists(tmp.path() / "missing");
  corvane::remove_file_if_exists(f);
  EXPECT_FALSE(fs::exists(f));
  try {
    // Folder "a" still exists, as only the file below it was removed. A missing path is fine, but
    // a folder is an error.
    corvane::remove_file_if_exists(tmp.path() / "a");
    ADD_FAILURE() << "removing a folder must fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "IO_ERROR");
  }

  corvane::write_file(tmp.path() / "plain", "x");
  corvane::ensure_dir(tmp.path() / "plain");  // a file there: nothing happens
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "plain"));
  corvane::ensure_dir(tmp.path() / "d1" / "d2");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "d1" / "d2"));
}

TEST(AppErrorTest, RandomAlnumString) {
  EXPECT_EQ(corvane::random_alnum_string(0), "");
  for (int i = 0; i < 50; ++i) {
    auto s = corvane::random_alnum_string(6);
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << s;
  }
  auto id = corvane::uuid_v4();
  EXPECT_EQ(id.size(), 36u);
  // Index 14 is the version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  EXPECT_EQ(id[14], '4');
}

TEST(AppErrorTest, AtomicWritesClearTheTemporaryFilesOfWritesThatDidNotEnd) {
  corvane::support::TempDir tmp;
  const fs::path target = tmp.path() / "settings.json";
  corvane::write_file_atomic(target, "v1", 0600);
  // A writer killed before its rename leaves its temporary file (holding what the file holds); a writer
  // still at work (another process) holds a lock on its own.
  struct Entry {
    std::string name;
    // Only a leading dot, the target's full name, eight lower-case letters or digits and ".tmp"
    // count as a leftover; "short" and the upper-case name do not match.
    bool removed;
  } entries[] = {
      {".settings.json.k1ll3d00.tmp", true},  {".settings.json.w0rk1ng0.tmp", false},  // locked below
      {".settings.json.short.tmp", false},                                             // not a name of ours
      {".settings.json.K1LL3D00.tmp", false}, {"settings.json.k1ll3d00.tmp", false},
      {".auth.json.k1ll3d00.tmp", false},  // another file's: cleared by that file's next write
  };
  for (const auto& e : entries) corvane::write_file(tmp.path() / e.name, "secret");
  corvane::UniqueFd live(::open((tmp.path() / ".settings.json.w0rk1ng0.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  // flock belongs to the open file description, so a lock taken here conflicts with another open
  // of the file even within one process. It must be held until after the write below.
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  corvane::write_file_atomic(target, "v2", 0600);
  EXPECT_EQ(corvane::read_file(target), "v2");
  for (const auto& e : entries) EXPECT_EQ(fs::exists(tmp.path() / e.name), !e.removed) << e.name;
  // No temporary file of its own is left behind either.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++files;
  // The target plus six entries, less the one removed, makes six.
  EXPECT_EQ(files, 1 + std::size(entries) - 1);
}
