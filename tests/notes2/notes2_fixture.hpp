#pragma once
// A private app data folder and credential key per test, and the command table of the note
// workspace's recycle bin, AI assistant and translations store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace corvane::testing_notes2 {

namespace fs = std::filesystem;

class Notes2Test : public ::testing::Test {
 protected:
  support::ScopedCredentialStore credentials_;
  support::ScopedAppData data_;
  support::RecordingApp app_;
  CommandTable table_;

  fs::path app_dir() const { return data_.app_dir(); }

  support::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call_command(app_, table_, name, std::move(args));
  }
  // The rejection of a call as "CODE: message" (or its plain text).
  std::string rejection(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    support::CommandAnswer a = call(name, std::move(args));
    EXPECT_FALSE(a.resolved) << name << " resolved with " << a.value.dump();
    if (a.value.is_object() && a.value.contains("code"))
      return a.value["code"].get<std::string>() + ": " + a.value["message"].get<std::string>();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
};

}  // namespace corvane::testing_notes2
