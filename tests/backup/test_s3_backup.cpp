/*
 * Tests S3 backups at two levels: the backup commands against a local s3rver, and S3Client against
 * small scripted HTTP servers that fail in chosen ways. The command tests store the endpoint and
 * keys in the saved settings, from which both the commands and the test's own client are built, so
 * use_s3 has to run before either. The s3rver process is shared by the suite and its bucket is
 * emptied before each test. Client tests record the waits between retries instead of sleeping,
 * which keeps them fast and lets them count the attempts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "backup_fixture.hpp"
#include "peers/s3rver.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/s3_backup.hpp"
#include "services/backup/s3_client.hpp"
#include "support/loopback_http_server.hpp"
#include "utils/crypto.hpp"
#include "utils/rfc3339.hpp"

namespace corvane::testing_backup {
namespace {

using peers::S3rver;

constexpr const char* kBucket = "corvane-test";

// Joins code and message into one string, so a single comparison covers both and a failed
// assertion prints the cause. A missing field reads as empty text.
std::string error_text(const support::CommandAnswer& a) {
  if (a.resolved) return "resolved";
  return a.value.value("code", "") + ": " + a.value.value("message", "");
}

class S3BackupTest : public BackupTest {
 protected:
  // Started once for the suite because it is a separate server. It is null when s3rver is
  // unavailable, and SetUp then skips the test.
  static inline std::unique_ptr<S3rver> peer;

  static void SetUpTestSuite() { peer = S3rver::start(kBucket); }
  static void TearDownTestSuite() { peer.reset(); }

  void SetUp() override {
    if (!peer) GTEST_SKIP() << "s3rver is not installed (scripts/setup)";
    // A bucket of its own per test: s3rver keeps objects in its folder.
    use_s3(peer->url(), true);
    S3Client client = build_s3_client(load_backup_config().s3);
    // Objects left by an earlier test would change the backup numbers and listings, so the bucket
    // is emptied. One listing of up to 1000 keys is enough for the handful that a test uploads.
    for (const S3Object& o : client.list_objects("", 1000)) client.delete_object(o.key);
  }

  // Changes the named S3 fields and leaves the rest of the settings as they are. It also sets the
  // bucket again, which matters to tests that blank it.
  void use_s3(const std::string& endpoint, bool enabled, const std::string& prefix = "corvane-backups/") {
    update_backup_config([&](BackupConfig& c) {
      c.s3.enabled = enabled;
      c.s3.endpoint = endpoint;
      c.s3.bucket = kBucket;
      c.s3.access_key = "S3RVER";
      c.s3.secret_key = "S3RVER";
      c.s3.prefix = prefix;
    });
  }

  // The client uploads from a file, so the content goes through a temporary one that is removed
  // afterwards.
  void put_object(const std::string& key, const std::string& content) {
    fs::path file = temp.path() / "upload.bin";
    write_file(file, content);
    build_s3_client(load_backup_config().s3).put_object(key, file);
    fs::remove(file);
  }

  std::vector<std::string> tmp_names() { return names_in(tmp_dir()); }
};

TEST_F(S3BackupTest, BackupNumbersFollowTheBucketAndRestoreMatchesTheSnapshot) {
  const Tree original = {{"notes.txt", "hello"}, {"deep/a.bin", std::string(70000, 'x')}};
  put(app_dir(), original);
  const std::string date = backup_date_text();
  // The next number is one above the highest found for today. "_1" and "_7" count, "_x" has no
  // number and "_9.zip" is not a .bak, so the new backup gets 7 + 1 = 8.
  for (std::string name : {"_1.bak", "_7.bak", "_x.bak", "_9.zip"})
    put_object("corvane-backups/" + date + name, "x");
  put_object("corvane-backups/20000101_40.bak", "x");  // another date: does not count

  auto created = call("create_s3_backup", {{"password", "pw"}});
  ASSERT_TRUE(created.resolved) << error_text(created);
  EXPECT_EQ(created.value["filename"], "corvane-backups/" + date + "_8.bak");
  EXPECT_EQ(created.value["location"], "s3");
  EXPECT_TRUE(created.value["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(load_backup_config().schedule.last_backup_at.empty(), false);

  // A deeper key counts by its last part.
  put_object("corvane-backups/" + date + "/" + date + "_9.bak", "x");
  // The nested key ends in "_9.bak" under today's date, so the highest number is now 9 and this
  // backup becomes 10, although _8 was the last one made.
  auto second = call("create_s3_backup", {{"password", "pw"}});
  ASSERT_TRUE(second.resolved) << error_text(second);
  EXPECT_EQ(second.value["filename"], "corvane-backups/" + date + "_10.bak");

  // The listing: whole keys, .bak/.zip only, the store's sizes.
  put_object("corvane-backups/readme.txt", "x");
  // The ending is matched with its case, so this object is stored but not listed.
  put_object("corvane-backups/" + date + "_3.BAK", "x");
  auto listed = call("list_s3_backups");
  ASSERT_TRUE(listed.resolved) << error_text(listed);
  std::vector<std::string> keys;
  for (const auto& e : listed.value) {
    keys.push_back(e["filename"]);
    EXPECT_EQ(e["location"], "s3");
    EXPECT_TRUE(e["created_at"].get<std::string>().ends_with("Z"));
    if (e["filename"] == created.value["filename"]) {
      EXPECT_EQ(e["file_size"], created.value["file_size"]);
    }
  }
  std::sort(keys.begin(), keys.end());
  // Ten objects are in the bucket: five uploaded at the start, two made by backups, the nested
  // one, readme.txt and _3.BAK. The last two are filtered out, which leaves 8.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), "corvane-backups/readme.txt") == keys.end());
  // Newest first. The times share one UTC format, so comparing them as text compares them as
  // times; equal times are allowed because uploads can fall close together.
  for (size_t i = 1; i < listed.value.size(); ++i)
    EXPECT_GE(listed.value[i - 1]["created_at"].get<std::string>(),
              listed.value[i]["created_at"].get<std::string>());

  // Restore over edits.
  write_file(app_dir() / "notes.txt", "changed");
  write_file(app_dir() / "new.txt", "new");
  auto restored = call("restore_s3_backup", {{"key", created.value["filename"]}, {"password", "pw"}});
  ASSERT_TRUE(restored.resolved) << error_text(restored);
  Tree now = read_tree(app_dir());
  // The settings file lives in the same folder but was not part of the original tree, so it is
  // taken out before comparing.
  now.erase("backup_config.json");
  EXPECT_EQ(now, original);
  EXPECT_TRUE(tmp_names().empty());

  // Wrong password and a missing key leave no download behind.
  auto wrong = call("restore_s3_backup", {{"key", created.value["filename"]}, {"password", "nope"}});
  EXPECT_EQ(wrong.value["code"], "WRONG_PASSWORD");
  auto missing = call("restore_s3_backup", {{"key", "corvane-backups/none.bak"}, {"password", "pw"}});
  // The store answers for a key it does not have, so this counts as a service error and not as a
  // connection failure.
  EXPECT_EQ(error_text(missing), "S3_ERROR: S3 download failed: service error");
  EXPECT_TRUE(tmp_names().empty());

  auto deleted = call("delete_s3_backup", {{"key", created.value["filename"]}});
  ASSERT_TRUE(deleted.resolved) << error_text(deleted);
  EXPECT_EQ(call("list_s3_backups").value.size(), 7u);
}

TEST_F(S3BackupTest, EastOfUtcJustAfterMidnightTheKeyHasTheNewLocalDate) {
  // In a POSIX zone string the sign is reversed: "CST-8" is eight hours ahead of UTC.
  ScopedTimeZone zone("CST-8");
  put(app_dir(), {{"a.txt", "a"}});
  put_object("corvane-backups/20240501_5.bak", "x");  // the UTC date's backups do not count
  // 16:30 UTC on 1 May is 00:30 on 2 May in this zone. The key therefore carries 20240502, and its
  // numbering starts at 1 despite the _5 stored under the UTC date.
  rt::ManualClock clock(parse_rfc3339("2024-05-01T16:30:00Z")->unix_ms());
  // Called directly and not as a command, so that the test can pass its own clock.
  BackupEntry e = run_s3_backup("pw", {}, {}, clock);
  EXPECT_EQ(e.filename, "corvane-backups/20240502_1.bak");
  // The local date is used for the key alone; the recorded times stay in UTC.
  EXPECT_EQ(e.created_at, "2024-05-01T16:30:00+00:00");
  EXPECT_EQ(load_backup_config().schedule.last_backup_at, "2024-05-01T16:30:00+00:00");
}

TEST_F(S3BackupTest, ChecksComeBeforeAnyRequest) {
  auto empty = call("create_s3_backup", {{"password", ""}});
  EXPECT_EQ(empty.value["code"], "PASSWORD_REQUIRED");
  // No object "k" exists, so a download attempt would have given S3_ERROR instead.
  EXPECT_EQ(call("restore_s3_backup", {{"key", "k"}, {"password", ""}}).value["code"], "PASSWORD_REQUIRED");
  use_s3(peer->url(), false);
  // Both settings are wrong at once here, and the answer shows that the enabled flag is checked
  // before the bucket.
  update_backup_config([](BackupConfig& c) { c.s3.bucket = ""; });
  EXPECT_EQ(error_text(call("create_s3_backup", {{"password", "pw"}})),
            "NOT_CONFIGURED: S3 backup is not enabled");
  use_s3(peer->url(), true);
  // The use_s3 call above filled the bucket in again, so it has to be blanked a second time to
  // reach the next check.
  update_backup_config([](BackupConfig& c) { c.s3.bucket = ""; });
  EXPECT_EQ(error_text(call("create_s3_backup", {{"password", "pw"}})),
            "NOT_CONFIGURED: S3 bucket is not configured");
}

TEST_F(S3BackupTest, KeysThatNameNoSingleObjectTouchNothing) {
  // An empty key would address the bucket itself, and a key ending in a slash names a folder. Dot
  // segments are resolved in URLs, so such a key could end up at a different object or in another
  // bucket. All of them must be refused while the request is being built.
  const std::vector<std::string> bad{
      "",       "/", "corvane-backups/", "corvane-backups/../corvane-backups/x.bak", "../other-bucket/x.bak",
      "./x.bak"};
  S3Client client = build_s3_client(load_backup_config().s3);
  auto check_all = [&] {
    for (const std::string& key : bad) {
      EXPECT_EQ(error_text(call("delete_s3_backup", {{"key", key}})),
                "S3_ERROR: S3 delete failed: failed to construct request")
          << key;
      EXPECT_EQ(error_text(call("restore_s3_backup", {{"key", key}, {"password", "pw"}})),
                "S3_ERROR: S3 download failed: failed to construct request")
          << key;
    }
  };
  // An empty bucket is the one that a delete of the bucket itself would have removed.
  check_all();
  EXPECT_TRUE(client.list_objects("", 1000).empty());  // the bucket is still there
  // The second round runs with objects present. The key "corvane-backups/../corvane-backups/x.bak"
  // would resolve to the x.bak stored here, so finding it afterwards shows that the dots were not
  // followed.
  put_object("corvane-backups/20250102_1.bak", "one");
  put_object("corvane-backups/x.bak", "x");
  check_all();
  std::vector<std::string> keys;
  for (const S3Object& o : client.list_objects("", 1000)) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"corvane-backups/20250102_1.bak", "corvane-backups/x.bak"}));
  EXPECT_TRUE(tmp_names().empty());
}

TEST_F(S3BackupTest, ConnectionTestSendsThePrefixWithASlash) {
  for (std::string prefix : {"corvane-backups/", "team", ""}) {
    // The command tests the settings passed to it and not the saved ones, and it works with
    // enabled set to false, so a connection can be tried before S3 backups are switched on.
    nlohmann::json config = {{"enabled", false},  {"endpoint", peer->url()}, {"region", "us-east-1"},
                             {"bucket", kBucket}, {"access_key", "S3RVER"},  {"secret_key", "S3RVER"},
                             {"prefix", prefix},  {"max_backups", 10}};
    auto r = call("test_s3_connection", {{"config", config}});
    ASSERT_TRUE(r.resolved) << prefix << " " << error_text(r);
    EXPECT_EQ(r.value, "S3 连接成功");
  }
}

TEST_F(S3BackupTest, RefusingEndpointUploadsAndSavesNothing) {
  put(app_dir(), {{"a.txt", "a"}});
  use_s3("http://127.0.0.1:" + std::to_string(support::unused_loopback_port()), true);
  auto r = call("create_s3_backup", {{"password", "pw"}});
  // The listing that determines the backup number is the first request, so a refused connection is
  // reported as a failed list and not as a failed upload.
  EXPECT_EQ(error_text(r), "S3_ERROR: S3 list failed: dispatch failure");
  // The time of the last backup must stay empty, or a failed run would count as a finished one.
  EXPECT_TRUE(load_backup_config().schedule.last_backup_at.empty());
  EXPECT_TRUE(tmp_names().empty());
}

// Holds the stalling routes of a scripted peer until released (at the latest after ten seconds).
class Gate {
 public:
  // The wait checks open_ first, so a handler that arrives after release() passes straight
  // through.
  void hold() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It is never set back, so one release frees the current holders and later ones
  // too.
  bool open_ = false;
};

// Failure kinds against a scripted peer; retries wait on a recording sleeper.
TEST(S3ClientFailures, EachKindHasItsText) {
  // Atomic because the server handles requests on threads of its own. Like the gate, it is
  // declared before the server and so outlives the handlers that refer to it.
  std::atomic<int> hits = 0;
  Gate gate;
  support::LoopbackHttpServer server([&](httplib::Server& s) {
    // No head at all, and a head followed by silence.
    s.Get("/bsilent", [&](const httplib::Request&, httplib::Response& res) {
      gate.hold();
      res.status = 500;
    });
    s.Get("/bstall", [&](const httplib::Request&, httplib::Response& res) {
      // Announcing 100 bytes lets the head go out, after which the provider blocks without sending
      // any of the body.
      res.set_content_provider(100, "application/xml", [&](size_t, size_t, httplib::DataSink&) {
        gate.hold();
        return false;
      });
    });
    s.Get("/bstall/key", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/octet-stream", [&](size_t, size_t, httplib::DataSink&) {
        gate.hold();
        return false;
      });
    });
    s.Get("/b500", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 500;
    });
    // Well-formed XML with a root that is no bucket listing: the request succeeds and reading the
    // answer fails.
    s.Get("/bxml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<NotAList/>", "application/xml");
    });
    s.Get("/bcut/key", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Length", "100000");
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 // Sends 7 of the announced 100000 bytes, so the client can tell
                                 // that the body was cut short.
                                 sink.write("partial", 7);
                                 return false;  // ends the connection early
                               });
    });
  });
  // With a loopback IP as endpoint the bucket is the first part of the path, so the bucket name
  // selects the scripted route above.
  auto client = [&](const std::string& bucket, const std::string& endpoint = "") {
    S3BackupConfig c;
    c.endpoint = endpoint.empty() ? server.base_url() : endpoint;
    c.bucket = bucket;
    c.access_key = "k";
    c.secret_key = "s";
    S3ClientOptions o;
    o.sleeper = std::make_shared<rt::RecordingSleeper>();
    // Far below the ten seconds the gate may hold, so the client gives up long before the server
    // does.
    o.stall_timeout = std::chrono::seconds(1);
    return S3Client(c, o);
  };
  // Catches S3Failure and nothing else, so an exception of another type still fails the test.
  auto kind = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const S3Failure& e) {
      return e.what();
    }
    return "ok";
  };
  EXPECT_EQ(kind([&] { client("b500").list_objects("", 1); }), "service error");
  // A 500 is tried again: the first attempt and two retries make three hits.
  EXPECT_EQ(hits.load(), 3);
  EXPECT_EQ(kind([&] { client("bxml").list_objects("", 1); }), "response error");
  EXPECT_EQ(kind([&] { client("bcut").get_object("key", [](std::string_view) {}); }), "streaming error");
  EXPECT_EQ(kind([&] {
              client("b", "http://127.0.0.1:" + std::to_string(support::unused_loopback_port()))
                  .list_objects("", 1);
            }),
            "dispatch failure");
  EXPECT_EQ(kind([&] { client("").list_objects("", 1); }), "failed to construct request");
  EXPECT_EQ(kind([&] { client("b", "not a url").list_objects("", 1); }), "failed to construct request");
  // Nothing moves for the stall time (1 s here): before the head, or after it.
  EXPECT_EQ(kind([&] { client("bsilent").list_objects("", 1); }), "request has timed out");
  EXPECT_EQ(kind([&] { client("bstall").list_objects("", 1); }), "request has timed out");
  // A download that stops moving broke off like a cut one.
  EXPECT_EQ(kind([&] { client("bstall").get_object("key", [](std::string_view) {}); }), "streaming error");
  // Lets the handlers still held return before the server is destroyed at the end of the test,
  // which would otherwise have to wait for them.
  gate.release();
}

TEST(S3ClientRetries, AnUploadSendsItsWholeFileInEveryAttempt) {
  std::vector<std::string> bodies;
  std::vector<std::string> hashes;
  support::LoopbackHttpServer server([&](httplib::Server& s) {
    s.Put("/b/k.bak", [&](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      hashes.push_back(req.get_header_value("x-amz-content-sha256"));
      // The body is recorded before this check, so the sizes 1 and 2 answer 503 and the third
      // attempt gets 200.
      res.status = bodies.size() < 3 ? 503 : 200;
    });
  });
  support::TempDir dir;
  const std::string content(300000, 'q');
  write_file(dir.path() / "up.bak", content);
  S3BackupConfig c;
  c.endpoint = server.base_url();
  c.bucket = "b";
  auto sleeper = std::make_shared<rt::RecordingSleeper>();
  S3Client(c, S3ClientOptions{.sleeper = sleeper}).put_object("k.bak", dir.path() / "up.bak");
  // A retry that did not go back to the start of the file would send an empty or partial body in
  // the second and third attempts.
  EXPECT_EQ(bodies, std::vector<std::string>(3, content));
  // The hash header must describe the bytes sent with it, so it has to be right in the repeats as
  // well.
  EXPECT_EQ(hashes, std::vector<std::string>(3, crypto::sha256_hex(content)));
  // Three attempts have two pauses between them; none follows the success.
  EXPECT_EQ(sleeper->waits().size(), 2u);
}

// Built on the plain backup fixture, so it runs without s3rver.
TEST_F(BackupTest, ADownloadCutShortIsAReadFailureAndLeavesNoFile) {
  support::LoopbackHttpServer server([](httplib::Server& s) {
    s.Get("/bcut/corvane-backups/x.bak", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("partial", 7);
                                 return false;
                               });
    });
  });
  update_backup_config([&](BackupConfig& c) {
    c.s3.endpoint = server.base_url();
    c.s3.bucket = "bcut";
  });
  auto r = call("restore_s3_backup", {{"key", "corvane-backups/x.bak"}, {"password", "pw"}});
  // The download had begun when it broke, so the text says "read failed", unlike the "download
  // failed" given for a missing key.
  EXPECT_EQ(error_text(r), "S3_ERROR: S3 read failed: streaming error");
  EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST(S3ClientAddressing, VirtualHostedUnlessIpOrNoDnsLabel) {
  // Asks the client for the address it would use, without sending a request. The key has a space
  // and a slash to show that the space is encoded as %20 while the slash still separates path
  // parts.
  auto target = [](const std::string& endpoint, const std::string& bucket) {
    S3BackupConfig c;
    c.endpoint = endpoint;
    c.bucket = bucket;
    c.region = "eu-west-1";
    return S3Client(c).target_of("a b/c.bak").url;
  };
  // With no endpoint set, the host is the AWS one for the configured region, with the bucket in
  // front.
  EXPECT_EQ(target("", "bkt"), "https://bkt.s3.eu-west-1.amazonaws.com/a%20b/c.bak");
  EXPECT_EQ(target("https://minio.example:9000", "bkt"), "https://bkt.minio.example:9000/a%20b/c.bak");
  // An IP address cannot take a bucket as a subdomain, so the bucket moves into the path. The
  // slash ending the endpoint is not doubled.
  EXPECT_EQ(target("http://127.0.0.1:9000/", "bk"), "http://127.0.0.1:9000/bk/a%20b/c.bak");
  // Capital letters and a dot keep this bucket name from being a single DNS label, so it goes into
  // the path although the endpoint has a host name.
  EXPECT_EQ(target("https://store.example", "My.Bucket"), "https://store.example/My.Bucket/a%20b/c.bak");
}

}  // namespace
}  // namespace corvane::testing_backup
