/*
 * Lets tests run the file commands against a private data folder and read each answer as a plain
 * value. The fixture registers the commands in its own table before the test body starts, and
 * call() sends a request through that table and app_. The byte helpers prepare and check files on
 * disk around such calls.
 */
#pragma once
// A private app data folder with the file commands registered, called as the front end calls them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/file_commands.hpp"
#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

namespace corvane::notes_test {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  // Looking up a key on a non-object would throw, so plain text rejections give an empty code.
  std::string code() const { return value.is_object() ? value.value("code", "") : ""; }
  std::string message() const { return value.is_object() ? value.value("message", "") : ""; }
};

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  // Creates missing parent folders first, as ofstream does not.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest() { register_file_commands(table_); }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = support::call_command(app_, table_, name, std::move(args));
    return {a.resolved, std::move(a.value)};
  }
  fs::path app_dir() const { return data_.app_dir(); }
  fs::path item_dir(const std::string& type = "note", const std::string& id = "1") const {
    return app_dir() / "media" / type / id;
  }

  // Declared first, so it is set up before the app and table and destroyed after them.
  support::ScopedAppData data_;
  support::RecordingApp app_;
  CommandTable table_;
};

}  // namespace corvane::notes_test
