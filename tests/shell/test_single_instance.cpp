/*
 * Checks that one running instance per directory and name receives the launches and control
 * requests of later ones. The first acquire becomes Primary and owns a lock file and a socket, and
 * later calls hand their arguments and working directory to it and report HandedOver. Control
 * requests use the same directory and name but get a JSON answer back. Each test works in its own
 * temporary directory, so instances from different tests do not meet.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/single_instance.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Collects the launches a running instance receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  SingleInstance::Handler handler() {
    // Holds a bare pointer to this Inbox, so it may only be called while the Inbox exists. The
    // mutex is there because launches can arrive on another thread than the one that waits.
    return [this](const SecondLaunch& l) {
      std::lock_guard lk(mu);
      launches.push_back(l);
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lk(mu);
    // The condition is tested before sleeping, so launches that came before the call count too.
    // Returns false if fewer than n have arrived after ten seconds.
    return cv.wait_for(lk, 10s, [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstanceTest, SecondLaunchHandsOverToTheRunningOne) {
  support::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  ASSERT_TRUE(first.instance);
  Inbox inbox;
  first.instance->set_handler(inbox.handler());

  auto second = SingleInstance::acquire(dir.path(), "app", {{"--flag", "中文"}, "/home/someone"});
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::HandedOver);
  // Only the primary gets an instance object. The process that handed over has nothing to keep.
  EXPECT_FALSE(second.instance);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, (std::vector<std::string>{"--flag", "中文"}));
  EXPECT_EQ(inbox.launches[0].cwd, "/home/someone");

  // A third launch as well.
  EXPECT_EQ(SingleInstance::acquire(dir.path(), "app", {}).outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_TRUE(inbox.wait_for(2));
}

TEST(SingleInstanceTest, LaunchesBeforeTheHandlerAreKept) {
  support::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  // No handler is set yet, but the launch already counts as handed over, so the primary has to
  // hold it until set_handler is called.
  EXPECT_EQ(SingleInstance::acquire(dir.path(), "app", {{"x"}, "/"}).outcome,
            SingleInstance::Outcome::HandedOver);
  Inbox inbox;
  first.instance->set_handler(inbox.handler());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"x"});
}

TEST(SingleInstanceTest, TheNextLaunchAfterExitRunsAgain) {
  support::TempDir dir;
  {
    // The inner scope destroys the instance, which stands for the program's exit and has to give
    // up the lock and remove the socket.
    auto first = SingleInstance::acquire(dir.path(), "app", {});
    ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
  auto again = SingleInstance::acquire(dir.path(), "app", {});
  EXPECT_EQ(again.outcome, SingleInstance::Outcome::Primary);
}

TEST(SingleInstanceTest, ASocketLeftByACrashedInstanceIsReplaced) {
  support::TempDir dir;
  // A plain file in the socket's place, with no lock held. The lock decides who is primary, so the
  // leftover must not stop acquire, and the handover below shows that a working socket took its
  // place.
  std::ofstream(dir.path() / "app.sock") << "stale";
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  Inbox inbox;
  first.instance->set_handler(inbox.handler());
  EXPECT_EQ(SingleInstance::acquire(dir.path(), "app", {}).outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstanceTest, LockHeldWithoutAListenerIsUnreachable) {
  support::TempDir dir;
  int fd = ::open((dir.path() / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the opened file, so acquire, which opens the file itself, is blocked
  // by it even within the same process. Nothing listens on the socket, so after the 60 ms limit
  // the result is Unreachable and not a second primary.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = SingleInstance::acquire(dir.path(), "app", {}, 60ms);
  EXPECT_EQ(r.outcome, SingleInstance::Outcome::Unreachable);
  ::close(fd);
}

TEST(SingleInstanceTest, LockAndSocketArePrivate) {
  support::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  namespace fs = std::filesystem;
  // The mask keeps the nine read, write and execute bits and drops special ones such as
  // set-user-ID. Both files must come out as 0600.
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(dir.path() / "app.lock"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms(dir.path() / "app.sock"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SingleInstanceTest, WireFormatRoundTrips) {
  SecondLaunch in{{"a b", "\"q\"", "中"}, "/w d"};
  SecondLaunch out;
  ASSERT_TRUE(decode_second_launch(encode_second_launch(in), out));
  EXPECT_EQ(out.args, in.args);
  EXPECT_EQ(out.cwd, in.cwd);
  // The encoded launch must fit on one line, whatever quotes or spaces the arguments contain.
  EXPECT_EQ(encode_second_launch(in).find('\n'), std::string::npos);
  EXPECT_FALSE(decode_second_launch("nope", out));
}

TEST(SingleInstanceTest, DirectoryPrefersTheRuntimeFolder) {
  support::TempDir run;
  support::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", run.path());
  EXPECT_EQ(single_instance_dir(), run.path());
  support::ScopedAppData data;
  // A runtime folder that is set but does not exist is passed over in favour of the application's
  // data folder.
  env.set("XDG_RUNTIME_DIR", run.path() / "missing");
  EXPECT_EQ(single_instance_dir(), data.app_dir());
}

TEST(SingleInstanceControlTest, RefusedUntilTheInstanceAcceptsThem) {
  support::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  Inbox inbox;
  first.instance->set_handler(inbox.handler());

  // Without a control handler the primary still answers, with ok set to false. An empty result is
  // a different case: no instance was reached.
  auto refused = send_control_request(dir.path(), "app", {{"control", "state"}}, 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (nlohmann::json{{"ok", false}, {"error", "control requests are not enabled"}}));
  // A control request is no launch.
  EXPECT_EQ(SingleInstance::acquire(dir.path(), "app", {{"after"}, "/"}).outcome,
            SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  // The control request was sent first, so if it had been taken for a launch it would be counted
  // here and "after" would not be the first entry.
  EXPECT_EQ(inbox.launches.size(), 1u);
  EXPECT_EQ(inbox.launches[0].args, std::vector<std::string>{"after"});
}

TEST(SingleInstanceControlTest, AnswersComeBackAndDroppedRepliesSaySo) {
  support::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", {});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  // Keeps the threads that answer late, so they can be joined below. Destroying a thread that is
  // still joinable would end the process.
  std::vector<std::thread> later;
  // The reply is taken by value and can be copied, so it can outlive the handler call, as the
  // "later" branch needs.
  first.instance->set_control_handler([&](const nlohmann::json& request, SingleInstance::ControlReply reply) {
    const std::string op = request.value("control", "");
    if (op == "echo") {
      reply({{"ok", true}, {"value", request["value"]}});
    } else if (op == "big") {
      reply({{"ok", true}, {"value", std::string(200 * 1024, 'x')}});
    } else if (op == "later") {
      // Answered from another thread after the handler returned.
      later.emplace_back([reply] { reply({{"ok", true}, {"value", "later"}}); });
    } else if (op == "throw") {
      throw std::runtime_error("broken");
    }
    // Anything else drops the reply.
  });

  // The inner {1, "二"} becomes a JSON array, while the outer pairs that start with a string become
  // an object.
  auto echo = send_control_request(dir.path(), "app", {{"control", "echo"}, {"value", {1, "二"}}}, 10s);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, (nlohmann::json{{"ok", true}, {"value", {1, "二"}}}));
  // Answers may be larger than requests.
  const nlohmann::json big(std::string(200 * 1024, 'x'));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 204800 characters.
  EXPECT_TRUE(send_control_request(dir.path(), "app", {{"control", "big"}}, 10s) ==
              (nlohmann::json{{"ok", true}, {"value", big}}));
  EXPECT_EQ(send_control_request(dir.path(), "app", {{"control", "later"}}, 10s),
            (nlohmann::json{{"ok", true}, {"value", "later"}}));
  // An exception from the handler reaches the sender as an error answer with its message, so the
  // sender need not wait for the time limit.
  EXPECT_EQ(send_control_request(dir.path(), "app", {{"control", "throw"}}, 10s),
            (nlohmann::json{{"ok", false}, {"error", "broken"}}));
  // The handler returns without using or keeping the reply. Its last copy is then gone, and the
  // sender gets this error instead of silence.
  EXPECT_EQ(send_control_request(dir.path(), "app", {{"control", "drop"}}, 10s),
            (nlohmann::json{{"ok", false}, {"error", "the request was dropped without an answer"}}));
  for (auto& t : later) t.join();
}

TEST(SingleInstanceControlTest, NoInstanceMeansNoAnswer) {
  support::TempDir dir;
  // With no primary in the directory the result is empty, not a JSON error.
  EXPECT_FALSE(send_control_request(dir.path(), "app", {{"control", "state"}}, 1s).has_value());
}

}  // namespace
