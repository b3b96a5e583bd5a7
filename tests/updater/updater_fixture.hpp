/*
 * Builds the surroundings in which the updater tests run the real check-and-download flow. The
 * environment object carries the feed address, the public key, the timers and the exit and spawn
 * hooks, and it is registered with the application together with an empty slot. A test publishes
 * an installer, calls run, and then reads the slot, the captured log or the recorded exits and
 * starts.
 */
#pragma once
// A fake feed, a key pair, a private update folder and an application with the updater registered.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minisign_keys.hpp"
#include "peers/fake_update_feed.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "updater/update_flow.hpp"
#include "updater/update_slot.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace corvane::test {

// Bytes of a stand-in installer of `n` bytes.
inline std::string installer_bytes(std::size_t n) {
  std::string s;
  s.reserve(n);
  // Predictable letters: i = 0, 1, 2, 3, 4 give a, h, o, v, c. The pattern repeats after 26 bytes,
  // and a shorter result is a prefix of a longer one.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // One key pair serves a whole suite; it is set back to null on teardown, so the next suite makes
  // its own.
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    env_ = std::make_shared<UpdaterEnvironment>();
    env_->config = {{"endpoints", nlohmann::ordered_json::array({feed_.manifest_url()})},
                    {"pubkey", "unused"},
                    {"windows", {{"installMode", "passive"}}}};
    env_->current_version = SemVer{0, 2, 14, {}, {}};
    env_->pubkey = key_->pubkey_b64();
    env_->timers = &timers_;
    env_->low_speed_time = std::chrono::seconds(1);
    env_->update_folder = folder();
    // The hooks capture this, so they must not be called once the fixture is gone.
    env_->exit = [this](int code) { exits_.push_back(code); };
    env_->spawn = [this](const std::filesystem::path& p,
                         const std::vector<std::string>& args) -> std::optional<std::string> {
      spawned_.push_back(p.string());
      spawn_args_ = args;
      return std::nullopt;
    };
    // The flow finds its environment and slot through the application, so both must be registered
    // before a run or command.
    app_.manage(env_);
    app_.manage(slot_);
  }

  std::filesystem::path folder() const { return tmp_.path() / "cache" / "corvane-updater"; }

  // Serves `bytes` as the installer of `version` with a signature by the suite's key.
  void publish(const std::string& version, const std::string& bytes,
               std::optional<std::string> notes = std::nullopt, bool per_platform = true) {
    feed_.set_installer(bytes);
    // The signature covers exactly the bytes served, and the manifest is built last because it
    // carries that signature.
    signature_ = key_->sign_bytes(bytes);
    feed_.set_manifest(peers::FakeUpdateFeed::manifest_json(version, feed_.installer_url(), signature_, notes,
                                                            per_platform));
  }

  // The run's error text, or "" on success.
  std::string run() {
    try {
      check_and_download_update(app_);
    } catch (const TextError& e) {
      return e.text;
    }
    return "";
  }

  std::vector<int64_t> waits_in_seconds() const {
    std::vector<int64_t> out;
    // Whole seconds, rounded down: a wait of 1500 ms is listed as 1.
    for (auto w : timers_.waits()) out.push_back(w.count() / 1000);
    return out;
  }

  static MinisignKey* key_;
  support::TempDir tmp_;
  peers::FakeUpdateFeed feed_;
  support::RecordingApp app_;
  rt::RecordingTimers timers_;
  std::shared_ptr<UpdaterEnvironment> env_;
  std::shared_ptr<UpdateSlot> slot_ = std::make_shared<UpdateSlot>();
  log::ScopedCapture logs_;
  std::vector<int> exits_;
  std::vector<std::string> spawned_;
  std::vector<std::string> spawn_args_;
  std::string signature_;
};

}  // namespace corvane::test
