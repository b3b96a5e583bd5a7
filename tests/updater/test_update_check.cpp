/*
 * Covers everything that is decided before a download: how versions parse and compare, which
 * endpoints are accepted, how a manifest is read and when an update is offered. The fixture's fake
 * feed serves the manifest, a check turns it into a handle, nothing or an error, and the feed's
 * request log shows what was asked.
 */
#include <gtest/gtest.h>

#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "updater/semver.hpp"
#include "updater_fixture.hpp"

namespace corvane {
namespace {

using peers::FakeUpdateFeed;
using test::UpdaterTest;

// Folds the three results into one string that a table can compare: "update 0.2.15-rc.1", "none"
// or "error: " and the text. The plugin is built inside the try, so a refused configuration is
// reported the same way as a failed check.
std::string check_outcome(const UpdaterEnvironment& env) {
  try {
    auto h = UpdaterPlugin::build(env).check();
    return h ? "update " + h->version : "none";
  } catch (const TextError& e) {
    return "error: " + e.text;
  }
}

TEST(SemVerText, ParsesStrictlyAndOrdersByPrecedence) {
  // Among these are leading zeros in a core number and in a numeric pre-release part, empty parts,
  // and 18446744073709551616, which is 2^64 and so one more than 64 bits can hold.
  for (const char* bad : {"v0.3.0", "0.3", "0.3.0/../x", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", " 1.2.3", "1.2.3.4", "", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // Each entry must rank below the next. The pairs pin the rules: a number ranks below a word
  // (alpha.1, alpha.beta), numbers compare by value (beta.2 before beta.11, 0.2.15 before 0.10.0),
  // and a pre-release comes before its release.
  const char* ordered[] = {"0.2.14-alpha",  "0.2.14-alpha.1", "0.2.14-alpha.beta",
                           "0.2.14-beta.2", "0.2.14-beta.11", "0.2.14-rc.1",
                           "0.2.14",        "0.2.15-rc.1",    "0.2.15",
                           "0.10.0",        "1.0.0+build.7"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(compare_semver(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])), 0) << ordered[i];
  // Build metadata has no part in the ordering, but the next check shows that it survives the way
  // back to text.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
  EXPECT_EQ(semver_text(*parse_semver("1.2.3-rc.1+b.5")), "1.2.3-rc.1+b.5");
}

TEST_F(UpdaterTest, EndpointMustBeHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"https://updates.example.org/latest.json", true},
               {"http://127.0.0.1:8080/latest.json", true},
               {"http://localhost/latest.json", true},
               {"http://updates.example.org/latest.json", false},
               {"http://127.0.0.1@evil.example.org/latest.json", false},
               {"ftp://127.0.0.1/latest.json", false},
               {"", false}};
  for (const auto& c : cases) {
    UpdaterEnvironment env;
    env.config = {{"endpoints", nlohmann::ordered_json::array({c.url})}};
    bool built = true;
    try {
      // Building alone must refuse the endpoint; no check is started, so no row touches the
      // network.
      UpdaterPlugin::build(env);
    } catch (const TextError&) {
      built = false;
    }
    EXPECT_EQ(built, c.ok) << c.url;
  }
}

TEST_F(UpdaterTest, BothManifestFormsGiveTheHandle) {
  // The same release is published in both manifest forms, and the handle must not depend on which
  // one was served.
  for (bool per_platform : {true, false}) {
    publish("0.2.15", "bytes", std::string("fixes"), per_platform);
    auto h = UpdaterPlugin::build(*env_).check();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "0.2.15");
    EXPECT_EQ(h->notes, "fixes");
    EXPECT_EQ(h->download_url, feed_.installer_url());
    EXPECT_EQ(h->signature, signature_);
  }
  const auto reqs = feed_.requests();
  // One request for each of the two checks: a check reads the manifest and leaves the installer
  // alone.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/latest.json");
  EXPECT_EQ(reqs[0].user_agent, "corvane-updater");
}

TEST_F(UpdaterTest, BadManifestsAndVersions) {
  const std::string url = feed_.installer_url();
  auto manifest = [&](const std::string& version) {
    // The signature text is only carried along by a check, not verified, so the newer pre-release
    // row succeeds with it.
    return FakeUpdateFeed::manifest_json(version, url, "c2ln", std::nullopt, true);
  };
  struct Case {
    const char* name;
    std::string body;
    // Beginnings are enough, and needed where the text ends in the machine's architecture, as
    // after "linux-". The oversized body is all spaces, which is not JSON either, so its row also
    // shows that the size is judged before parsing. 0.2.9 is older than 0.2.14 by number, though
    // it would sort after it as text.
    std::string expected;  // "none", "update V" or an error text's beginning
  } cases[] = {
      {"not JSON", "{nope", "error: the release manifest is not valid JSON"},
      {"not an object", "[1]", "error: the release manifest is not a JSON object"},
      {"no version", R"({"url":"http://127.0.0.1/x","signature":"c2ln"})",
       "error: the release manifest names no version"},
      {"v prefix", manifest("v0.3.0"),
       "error: the release manifest's version is not a valid version: v0.3.0"},
      {"two parts", manifest("0.3"), "error: the release manifest's version is not a valid version"},
      {"path in version", manifest("0.3.0/../x"),
       "error: the release manifest's version is not a valid version"},
      {"over 1 MiB", std::string(kMaxManifestBytes + 1, ' '),
       "error: the release manifest is larger than 1 MiB"},
      {"no entry for us",
       FakeUpdateFeed::manifest_json("0.3.0", url, "c2ln", std::nullopt, true, "darwin-aarch64"),
       "error: the release manifest has no installer for linux-"},
      {"file URL", FakeUpdateFeed::manifest_json("0.3.0", "file:///etc/passwd", "c2ln", std::nullopt, false),
       "error: the release manifest's installer URL is not http or https"},
      {"equal", manifest("0.2.14"), "none"},
      {"older", manifest("0.2.9"), "none"},
      {"older pre-release", manifest("0.2.14-rc.1"), "none"},
      {"newer pre-release", manifest("0.2.15-rc.1"), "update 0.2.15-rc.1"},
  };
  for (const auto& c : cases) {
    feed_.set_manifest(c.body);
    // The streamed message is evaluated only on a failure, and then it runs the check a second
    // time.
    EXPECT_TRUE(check_outcome(*env_).starts_with(c.expected)) << c.name << ": " << check_outcome(*env_);
  }
  // The status is judged before the body, which would otherwise fail for naming no version.
  feed_.set_manifest("{}", 500);
  EXPECT_EQ(check_outcome(*env_),
            "error: the update endpoint answered with status: 500 Internal Server Error");
}

TEST_F(UpdaterTest, ABuildWithoutAKeyFindsNothingAndAsksNothing) {
  // A newer version is on offer, so finding nothing can only come from the missing key.
  publish("0.3.0", "bytes");
  env_->pubkey = "";
  EXPECT_EQ(check_outcome(*env_), "none");
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(feed_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // Asked by the user, it says so instead of claiming the version is the latest.
  const auto answer = support::call_command(app_, command_table(), "manual_check_update");
  // The automatic run above ends without an error, whereas the command rejects and carries the
  // reason as its value.
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "updates are not configured in this build");
  EXPECT_TRUE(feed_.requests().empty());
}

}  // namespace
}  // namespace corvane
