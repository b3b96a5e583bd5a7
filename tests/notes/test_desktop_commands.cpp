// Opening folders, files and links in the desktop, and the native pickers.

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "notes/notes_fixture.hpp"
#include "platform/app_handle.hpp"
#include "support/test_support.hpp"

namespace corvane::notes_test {
namespace {

// Drives the desktop commands in two settings. The first fixture uses the app's recording opener
// and scripted dialogs, so a test reads what would have been opened as strings prefixed "path:",
// "reveal:" or "url:". The second goes through the real opener, which starts a shell script found
// first on PATH, and learns what happened from the log that script writes. There the order counts:
// script and PATH must be ready before a command runs, and an old log must be gone before the next
// one is read. Both fixtures point the session bus at a missing socket.
class DesktopCommands : public FileCommandsTest {
 protected:
  // No session bus: showing a file falls back to the opener.
  support::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::vector<std::string> opened() { return app_.recording_opener().opened; }
};

TEST_F(DesktopCommands, OpenFolderOpensFoldersAndShowsFiles) {
  support::TempDir dir;
  fs::path spaced = dir.path() / "with space";
  fs::create_directory(spaced);
  write_bytes(dir.path() / "f.txt", "x");
  EXPECT_TRUE(call("open_folder", {{"path", spaced.string()}}).ok);
  EXPECT_TRUE(call("open_folder", {{"path", (dir.path() / "f.txt").string()}}).ok);
  // The command picks its route by what the path names: a folder is opened, a plain file is
  // revealed. Comparing the whole list also catches a second launch.
  EXPECT_EQ(opened(), (std::vector<std::string>{"path:" + spaced.string(),
                                                "reveal:" + (dir.path() / "f.txt").string()}));
}

TEST_F(DesktopCommands, MissingPathsAreNotFoundAndStartNothing) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"open_folder", "path", "Folder not found: "},
      {"open_file_in_explorer", "filePath", "File not found: "},
  };
  for (const auto& [command, key, prefix] : cases) {
    // The explicit length of 6 keeps the NUL and the x after it. Built as a plain C string the
    // path would stop at "/etc", a folder that exists, and the case would test nothing.
    for (std::string p : {std::string("/nonexistent/a b"), std::string("/etc\0x", 6)}) {
      auto r = call(command, {{key, p}});
      EXPECT_EQ(r.code(), "NOT_FOUND");
      // The message repeats the path whole, including what follows the NUL.
      EXPECT_EQ(r.message(), prefix + p);
    }
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(DesktopCommands, OpenFileInExplorerShowsTheFile) {
  support::TempDir dir;
  write_bytes(dir.path() / "a.bak", "x");
  EXPECT_TRUE(call("open_file_in_explorer", {{"filePath", (dir.path() / "a.bak").string()}}).ok);
  EXPECT_EQ(opened(), (std::vector<std::string>{"reveal:" + (dir.path() / "a.bak").string()}));
}

TEST_F(DesktopCommands, OnlyHttpAndHttpsLinksAreOpened) {
  for (std::string url :
       {"mailto:a@b.c", "file:///etc/passwd", "HTTP://x.com", "Https://x.com", "example.com", "http:/", ""})
    EXPECT_TRUE(call("open_external_url", {{"url", url}}).ok) << url;
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(call("open_external_url", {{"url", "https://x.com/?a=1&b=2|3"}}).ok);
  EXPECT_EQ(opened(), (std::vector<std::string>{"url:https://x.com/?a=1&b=2|3"}));
}

// The real opener with a stand-in xdg-open first on PATH. It records its pid and arguments; while the
// file "hold" exists (at most 10 s) it keeps running, as a browser started by xdg-open does; then it
// records "end".
class StandInXdgOpen : public ::testing::Test {
 protected:
  StandInXdgOpen() : app_([](std::string_view, const nlohmann::ordered_json&) {}) {
    register_file_commands(table_);
    // The paths are pasted into shell text below, hence the single quotes; a temporary path must
    // not contain one itself.
    const std::string log = "'" + log_file().string() + "'";
    const std::string hold = "'" + hold_file().string() + "'";
    // Each argument goes on a line of its own, so one that was split at a space would show as two
    // lines. The wait is 100 rounds of 0.1 s, which gives the 10 s limit.
    write_bytes(
        bin_.path() / "xdg-open",
        "#!/bin/sh\necho \"pid $$\" >> " + log + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log +
            "; done\n"
            "i=0; while [ -e " +
            hold + " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n" + "echo end >> " + log + "\n");
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
    // The old PATH stays behind the script's folder because the script itself needs sleep from it.
    const char* old = std::getenv("PATH");
    path_.set("PATH", bin_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  fs::path log_file() const { return bin_.path() / "argv.log"; }
  fs::path hold_file() const { return bin_.path() / "hold"; }
  Answer call(const std::string& name, nlohmann::json args) {
    auto a = support::call_command(app_, table_, name, std::move(args));
    return {a.resolved, std::move(a.value)};
  }
  // The stand-in's log once it holds `marker` (a limit catches a stand-in that never writes it).
  std::string log_with(const std::string& marker) {
    support::eventually([&] { return read_bytes(log_file()).find(marker) != std::string::npos; });
    // Read again after the wait: on a timeout the caller gets whatever was written, and its own
    // expectation fails on that.
    return read_bytes(log_file());
  }
  // The log without its "pid" line.
  std::string arguments() {
    std::string log = log_with("end\n");
    return log.substr(log.find('\n') + 1);
  }

  // Declared first, so it is destroyed last: the script, its log and the hold file live in it.
  support::TempDir bin_;
  support::ScopedEnv path_;
  support::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  HeadlessApp app_;
  CommandTable table_;
};

TEST_F(StandInXdgOpen, ALinkReachesTheHandlerAsOneArgument) {
  // Quotes, pipe, semicolon and $( ) all mean something to a shell. Arriving as one unchanged line
  // shows that none has parsed the link.
  std::string url = "https://example.com/p?q=1&x=\"y\"|touch /tmp/pwned;$(id)";
  auto r = call("open_external_url", {{"url", url}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(arguments(), url + "\nend\n");
  // Without this the log of the first call would make the absence check below fail.
  fs::remove(log_file());
  EXPECT_TRUE(call("open_external_url", {{"url", "mailto:x@y.z"}}).ok);
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(StandInXdgOpen, AFolderWithSpacesIsOneArgument) {
  support::TempDir dir;
  fs::create_directory(dir.path() / "a b & c");
  ASSERT_TRUE(call("open_folder", {{"path", (dir.path() / "a b & c").string()}}).ok);
  EXPECT_EQ(arguments(), (dir.path() / "a b & c").string() + "\nend\n");
}

TEST_F(StandInXdgOpen, EachOpenerReturnsWhileTheHandlerRunsAndLeavesNoZombie) {
  support::TempDir dir;
  write_bytes(dir.path() / "f.txt", "x");
  // The last field is what the script must receive. For a file that is its parent folder, since
  // xdg-open is handed the folder when the bus cannot show the file.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"open_external_url", "url", "https://example.com/a", "https://example.com/a"},
      {"open_folder", "path", dir.path().string(), dir.path().string()},
      {"open_file_in_explorer", "filePath", (dir.path() / "f.txt").string(), dir.path().string()},
  };
  for (const auto& [command, key, value, handed] : cases) {
    SCOPED_TRACE(command);
    // Both steps come before the call: the pid is read from the log's first line, so an old log
    // would give an old pid, and without the hold file the script could end before the checks.
    fs::remove(log_file());
    write_bytes(hold_file(), "");
    ASSERT_TRUE(call(command, {{key, value}}).ok);
    // The command has returned while the handler still runs: it waits for the hold file to go.
    std::string log = log_with(handed + "\n");
    EXPECT_EQ(log.find("end"), std::string::npos) << log;
    // The leading newline demands a whole line, not the tail of a longer argument.
    EXPECT_NE(log.find("\n" + handed + "\n"), std::string::npos) << log;
    // "pid " is four characters long: in "pid 123\n" the newline is at 7, so 7 - 4 = 3 digits are
    // taken from index 4.
    const std::string pid = log.substr(4, log.find('\n') - 4);
    // A zombie keeps its entry under /proc until its parent has waited for it, so the entry going
    // away proves the reaping.
    const fs::path proc = fs::path("/proc") / pid;
    EXPECT_TRUE(fs::exists(proc));
    fs::remove(hold_file());
    log_with("end\n");
    // Once it has ended it is reaped: no zombie stays in the process table.
    EXPECT_TRUE(support::eventually([&] { return !fs::exists(proc); }))
        << "process " << pid << " was not reaped";
  }
}

TEST_F(StandInXdgOpen, AHandlerThatCannotStartIsAnOpenError) {
  // Found on PATH but not executable: the start itself fails.
  ::chmod((bin_.path() / "xdg-open").c_str(), 0644);
  // PATH is narrowed to this one folder, or an xdg-open installed further along could be started
  // instead.
  path_.set("PATH", bin_.path().string());
  auto r = call("open_external_url", {{"url", "https://x"}});
  EXPECT_EQ(r.code(), "OPEN_ERROR");
  EXPECT_TRUE(r.message().starts_with("无法打开链接: ")) << r.message();
  support::TempDir dir;
  auto f = call("open_folder", {{"path", dir.path().string()}});
  EXPECT_EQ(f.code(), "OPEN_ERROR");
  EXPECT_TRUE(f.message().starts_with("Failed to open folder: ")) << f.message();
  write_bytes(dir.path() / "f.txt", "x");
  auto e = call("open_file_in_explorer", {{"filePath", (dir.path() / "f.txt").string()}});
  EXPECT_EQ(e.code(), "OPEN_ERROR");
  EXPECT_TRUE(e.message().starts_with("Failed to open file: ")) << e.message();
}

TEST_F(DesktopCommands, PickersAnswerThePathOrNull) {
  auto& dialogs = app_.scripted_dialogs();
  // One answer for each of the four calls below, in order; nullopt is a cancelled dialog.
  dialogs.answers = {fs::path("/home/u/backups"), std::nullopt, fs::path("/home/u/1.bak"), std::nullopt};
  EXPECT_EQ(call("pick_folder").value, "/home/u/backups");
  EXPECT_EQ(call("pick_folder").value, nullptr);
  EXPECT_EQ(call("pick_file").value, "/home/u/1.bak");
  // Cancelling a picker is a success with null, unlike save_docx, which answers CANCELLED.
  auto cancelled = call("pick_file");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  // One filter list is recorded per call: index 0 belongs to the first folder picker, index 2 to
  // the first file picker.
  ASSERT_EQ(dialogs.filters.size(), 4u);
  EXPECT_TRUE(dialogs.filters[0].empty());
  ASSERT_EQ(dialogs.filters[2].size(), 1u);
  EXPECT_EQ(dialogs.filters[2][0].name, "Backup");
  EXPECT_EQ(dialogs.filters[2][0].extensions, (std::vector<std::string>{"bak", "zip"}));
}

TEST_F(DesktopCommands, ADialogTheShellDropsIsADialogError) {
  // A dropped dialog must stay distinguishable from a cancelled one, which answers null.
  app_.scripted_dialogs().closed = true;
  for (std::string command : {"pick_folder", "pick_file"}) {
    auto r = call(command);
    EXPECT_EQ(r.code(), "DIALOG_ERROR");
    EXPECT_EQ(r.message(), "receiving on a closed channel");
  }
}

}  // namespace
}  // namespace corvane::notes_test
