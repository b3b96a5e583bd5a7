#pragma once
// Calling front-end commands from tests the way the shell does: through a command table, answered by
// resolve or reject exactly once.

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "platform/app_handle.hpp"

namespace corvane::support {

struct CommandAnswer {
  bool resolved = false;  // false: rejected (or no answer in time)
  nlohmann::ordered_json value;
};

// Sends the call and returns at once; the future holds the answer. Fails the test when no command of
// that name exists.
std::future<CommandAnswer> start_command(AppHandle& app, const CommandTable& table, const std::string& name,
                                         nlohmann::json args = nlohmann::json::object());

// Sends the call and waits for its answer (a test failure and an empty answer after `timeout`).
CommandAnswer call_command(AppHandle& app, const CommandTable& table, const std::string& name,
                           nlohmann::json args = nlohmann::json::object(),
                           std::chrono::seconds timeout = std::chrono::seconds(30));

// Waits for an answer of start_command (a test failure and an empty answer after `timeout`).
CommandAnswer answer_of(std::future<CommandAnswer>& pending, const std::string& name,
                        std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace corvane::support
