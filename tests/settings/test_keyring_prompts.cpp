// The program's starts against a stand-in Secret Service (tests/peers/fake_secret_service_main.cpp) on a
// private session bus that records every call it gets and never answers a desktop prompt. Each step is a
// fresh start of the program (corvane-invoke), as a user's restarts are.

#include <gtest/gtest.h>

#ifdef CORVANE_HAVE_LIBSECRET

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/settings/settings.hpp"
#include "support/desktop_session.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

// POSIX leaves this declaration to the program. Both spawns pass it on, so the variables set in
// invoke() reach the child.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The status stays -1 when the program could not be started or had to be killed, so a check for 0
// fails then too.
struct Start {
  int status = -1;
  Json answer;      // what the command answered (stdout)
  std::string log;  // the program's log (stderr)
};

// Calls that put a prompt on the desktop, or that only a prompt can complete.
bool could_prompt(const std::string& call) {
  // The leading dot and the trailing space make the whole method name match:
  // "Secret.Prompt.Dismiss " is not caught by ".Prompt ", while "Secret.Prompt.Prompt " is.
  for (const char* method : {".CreateCollection ", ".Unlock ", ".Prompt ", ".CreateItem "})
    if (call.find(method) != std::string::npos) return true;
  return false;
}

class StandInKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bus", "empty-bus", "data", "config", "home"})
      fs::create_directories(dir_.path() / d);
    bus_ = std::make_unique<support::PrivateSessionBus>(dir_.path() / "bus");
    // No service is ever started on this second bus; it stands for a session without a keyring.
    empty_bus_ = std::make_unique<support::PrivateSessionBus>(dir_.path() / "empty-bus");
    if (!bus_->available() || !empty_bus_->available()) GTEST_SKIP() << "dbus-daemon did not start";
  }
  void TearDown() override { stop_service(); }

  // Starts the stand-in and waits until it owns its name.
  void start_service(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {CORVANE_FAKE_SECRET_SERVICE, "--address", bus_->address(), "--log",
                                     calls_file().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    int out[2];
    // The close-on-exec flag keeps the original pipe ends out of the child, which is left with
    // just the copy made as its standard output. The parent then closes its own write end, so a
    // child that exits early shows up as end of file instead of a wait until the deadline.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // The pointers refer into the strings of argv, which must therefore stay unchanged until the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&service_, args[0], &actions, nullptr, args.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The text is collected across reads because "ready" and its newline may arrive in pieces. The
    // short poll lets the deadline be checked even while the child says nothing.
    while (said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_NE(said.find("ready\n"), std::string::npos) << "the stand-in Secret Service did not start";
  }

  void stop_service() {
    // The guard matters beyond saving work: kill with -1 would signal every process the user may
    // signal, and with 0 the whole process group.
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    if (!support::wait_process(service_, 10s)) {
      ::kill(service_, SIGKILL);
      support::wait_process(service_, 10s);
    }
    // Makes a second call do nothing, so TearDown can follow a test that already stopped the
    // service.
    service_ = -1;
  }

  void signal_service(int sig) { ASSERT_EQ(::kill(service_, sig), 0); }

  fs::path calls_file() const { return dir_.path() / "calls.log"; }
  fs::path key_file() const { return dir_.path() / "config" / "com.corvane.app-keys" / "credential.key"; }
  std::string settings_text() const {
    return read_file(dir_.path() / "data" / "com.corvane.app" / "settings.json");
  }

  // The calls the stand-in got since the last forget_calls().
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A log that does not exist yet counts as no calls.
    if (!fs::exists(calls_file(), ec)) return out;
    std::istringstream in(read_file(calls_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_calls() const { write_file(calls_file(), ""); }

  // One start of the program running one command, on the stand-in's bus (or on a bus where no Secret
  // Service runs).
  Start invoke(const std::string& command, const Json& args, bool keyring_running = true) {
    support::ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env.set("HOME", (dir_.path() / "home").string());
    // The data, config and home folders are the same for every start in a test, so settings and
    // key file carry over and only the bus changes.
    env.set("DBUS_SESSION_BUS_ADDRESS", (keyring_running ? bus_ : empty_bus_)->address());
    env.unset("XDG_RUNTIME_DIR");
    env.set("CORVANE_LOG", "1");
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // test just waits for it to end.
    const fs::path out = dir_.path() / "out.txt", err = dir_.path() / "err.txt";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = CORVANE_INVOKE, args_text = args.dump();
    std::vector<char*> argv = {program.data(), const_cast<char*>(command.c_str()), args_text.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    Start run;
    if (spawned != 0) {
      ADD_FAILURE() << "corvane-invoke did not start";
      return run;
    }
    // Generous: only a command that waits on a prompt nobody answers runs into it.
    std::optional<int> status = support::wait_process(pid, 120s);
    if (!status) {
      ::kill(pid, SIGKILL);
      // The killed child is still waited for, so that it does not stay behind as a zombie.
      support::wait_process(pid, 10s);
      ADD_FAILURE() << command << " did not answer: it waits on the Secret Service";
      return run;
    }
    run.status = *status;
    run.log = read_file(err);
    // With exceptions turned off, output that is not JSON gives a discarded value here, and the
    // status and log are still returned to the test.
    run.answer = Json::parse(read_file(out), nullptr, false);
    return run;
  }

  static Json record(const std::string& deepseek_key, const std::string& theme = "dark") {
    return {{"settings",
             {{"lock_password_hash", ""},
              {"auto_lock_minutes", 0},
              {"theme", theme},
              {"deepseek_api", {{"api_key", deepseek_key}, {"model_name", "deepseek-chat"}}},
              {"coin_settings", {{"okx", {{"api_key", "okx-key"}, {"api_secret", "okx-secret"}}}}}}}};
  }

  // The initial code is accepted only until the password has been changed, so this request works
  // once per data folder.
  static Json change_request() {
    return {{"req", {{"current_password", initial_lock_code()}, {"new_password", "n3w"}}}};
  }

  // Declared before the buses so that it is destroyed after them, as their folders lie inside it.
  support::TempDir dir_;
  std::unique_ptr<support::PrivateSessionBus> bus_, empty_bus_;
  pid_t service_ = -1;
};

TEST_F(StandInKeyringTest, WithoutALoginKeyringTheKeyFileIsUsedAndTheServiceIsNotAskedAgain) {
  start_service({"--default", "none"});  // a desktop whose Secret Service has no login keyring
  Start first = invoke("save_settings", record("sk-first"));
  EXPECT_EQ(first.status, 0) << first.log;
  EXPECT_NE(first.log.find("the Secret Service has no default keyring"), std::string::npos) << first.log;
  // Asking the service is allowed on this first start; only calls that could lead to a prompt are
  // not.
  for (const std::string& call : calls()) EXPECT_FALSE(could_prompt(call)) << call;
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_NE(settings_text().find("corvane-protected:v1:keyfile:"), std::string::npos);

  // Later starts: reading, saving a new key and changing the password ask the Secret Service nothing.
  forget_calls();
  Start read = invoke("get_settings", Json::object());
  EXPECT_EQ(read.answer["deepseek_api"]["api_key"], "sk-first");
  EXPECT_EQ(read.answer["coin_settings"]["okx"]["api_secret"], "okx-secret");
  EXPECT_EQ(invoke("save_settings", record("sk-second")).status, 0);
  EXPECT_EQ(invoke("change_password", change_request()).status, 0);
  EXPECT_EQ(invoke("get_settings", Json::object()).answer["deepseek_api"]["api_key"], "sk-second");
  // An empty log shows that, once the key file exists, the four starts above used it without
  // contacting the service.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(StandInKeyringTest, ALockedKeyringHoldsNoCommandAndLosesNoCredential) {
  start_service();
  ASSERT_EQ(invoke("save_settings", record("sk-keyring")).status, 0);
  ASSERT_NE(settings_text().find("corvane-protected:v1:keyring:"), std::string::npos);
  // With a usable keyring the key must not be written to disk as well.
  EXPECT_FALSE(fs::exists(key_file()));

  signal_service(SIGUSR1);  // the keyring is locked; unlocking it needs the user's password
  Start read = invoke("get_settings", Json::object());
  ASSERT_EQ(read.status, 0) << read.log;
  // The command succeeds and gives an empty text for the credential it cannot read, rather than
  // failing or waiting for the unlock.
  EXPECT_EQ(read.answer["deepseek_api"]["api_key"], "");
  EXPECT_NE(read.log.find("the desktop is asked in the background to unlock it"), std::string::npos)
      << read.log;
  // The settings page's round trip while locked: the unreadable credentials stay as stored.
  Json page = {{"settings", read.answer}};
  // The page sends back the empty credentials it was given, along with a real change. Saving must
  // not take those empties as a wish to delete: the key goes from "sk-keyring" to "" on the page
  // and has to read "sk-keyring" again after the unlock, with the theme now "light".
  page["settings"]["theme"] = "light";
  EXPECT_EQ(invoke("save_settings", page).status, 0);

  signal_service(SIGUSR2);  // the user unlocked it
  Start later = invoke("get_settings", Json::object());
  EXPECT_EQ(later.answer["deepseek_api"]["api_key"], "sk-keyring");
  EXPECT_EQ(later.answer["coin_settings"]["okx"]["api_key"], "okx-key");
  EXPECT_EQ(later.answer["theme"], "light");
}

TEST_F(StandInKeyringTest, AKeyringThatIsNotRunningLosesNoCredential) {
  start_service();
  ASSERT_EQ(invoke("save_settings", record("sk-keyring")).status, 0);
  ASSERT_NE(settings_text().find("corvane-protected:v1:keyring:"), std::string::npos);

  // Starts on a desktop session where no Secret Service runs.
  Start read = invoke("get_settings", Json::object(), false);
  ASSERT_EQ(read.status, 0) << read.log;
  EXPECT_EQ(read.answer["deepseek_api"]["api_key"], "");
  Json page = {{"settings", read.answer}};
  page["settings"]["theme"] = "light";
  EXPECT_EQ(invoke("save_settings", page, false).status, 0);
  // Changing the password also updates the settings while the credentials are unreadable, so it is
  // a second way in which they could be lost.
  EXPECT_EQ(invoke("change_password", change_request(), false).status, 0);

  // Back on the first bus, where the service has kept running with its key, so the stored values
  // can be opened again.
  Start later = invoke("get_settings", Json::object());
  EXPECT_EQ(later.answer["deepseek_api"]["api_key"], "sk-keyring");
  EXPECT_EQ(later.answer["coin_settings"]["okx"]["api_secret"], "okx-secret");
  EXPECT_EQ(later.answer["theme"], "light");
  // Confirms that the change made without the keyring really took effect.
  EXPECT_EQ(invoke("verify_password", {{"password", "n3w"}}).answer, true);
}

TEST_F(StandInKeyringTest, AServiceThatDoesNotAnswerIsGivenUpAfterItsTimeLimit) {
  start_service({"--stall"});
  Start first = invoke("save_settings", record("sk-first"));
  EXPECT_EQ(first.status, 0) << first.log;
  // The save still succeeds: the wait is cut off and the value is protected with the key file
  // instead.
  EXPECT_NE(first.log.find("the Secret Service did not answer within"), std::string::npos) << first.log;
  EXPECT_NE(settings_text().find("corvane-protected:v1:keyfile:"), std::string::npos);
  forget_calls();
  EXPECT_EQ(invoke("get_settings", Json::object()).answer["deepseek_api"]["api_key"], "sk-first");
  // The time limit is paid only once, as the next start finds the key file and does not call the
  // stalled service.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane

#else

// GoogleTest does not allow TEST and TEST_F under one suite name, which works here because only
// one branch is compiled.
TEST(StandInKeyringTest, NotBuiltWithLibsecret) {
  GTEST_SKIP() << "built without libsecret";
}

#endif
