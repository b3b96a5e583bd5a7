/*
 * Turns the callback-style answer of a command into a future that a test can wait on.
 * start_command gives the dispatcher two callbacks that share one promise, answer_of bounds the
 * wait on its future, and call_command chains the two.
 */
#include "support/command_calls.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::support {

std::future<CommandAnswer> start_command(AppHandle& app, const CommandTable& table, const std::string& name,
                                         nlohmann::json args) {
  // A promise cannot be copied and both callbacks must fulfil the same one, so they share it. It
  // also outlives this function, so an answer after the time-out still has somewhere to go.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  InvokeCall c;
  c.command = name;
  c.args = std::move(args);
  c.resolve = [promise](const nlohmann::ordered_json& v) { promise->set_value({true, v}); };
  c.reject = [promise](const nlohmann::ordered_json& v) { promise->set_value({false, v}); };
  EXPECT_TRUE(invoke_handler(app, std::move(c), table)) << "no command " << name;
  return answer;
}

CommandAnswer answer_of(std::future<CommandAnswer>& pending, const std::string& name,
                        std::chrono::seconds timeout) {
  // A future that was already read is no longer valid and must not be waited on, so it counts as
  // unanswered.
  if (!pending.valid() || pending.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {};
  }
  return pending.get();
}

CommandAnswer call_command(AppHandle& app, const CommandTable& table, const std::string& name,
                           nlohmann::json args, std::chrono::seconds timeout) {
  auto pending = start_command(app, table, name, std::move(args));
  return answer_of(pending, name, timeout);
}

}  // namespace corvane::support
