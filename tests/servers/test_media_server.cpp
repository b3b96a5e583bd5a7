#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "services/servers/media_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::request;

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = app.app_dir();
    media = data / "media";
    write_bytes(media / "a.png", "0123456789");
    MediaServerOptions options;
    options.root = MediaRoot{[d = data] { return d; }};
    options.threads = 2;
    auto started = start_media_server(options);
    ASSERT_TRUE(std::holds_alternative<MediaServerStarted>(started));
    port = std::get<MediaServerStarted>(started).port;
    handle = std::get<MediaServerStarted>(started).handle;
  }
  void TearDown() override {
    if (handle) handle->signal();
  }
  testing::RawResponse get(const std::string& target, std::vector<std::string> headers = {}) {
    return request(port, "GET", target, headers);
  }

  support::ScopedAppData app;
  fs::path data, media;
  uint16_t port = 0;
  MediaServerHandle handle;
};

TEST(MediaRanges, ParsesTheHeaderAgainstTheFileSize) {
  using R = std::vector<MediaRange>;
  struct Case {
    std::string value;
    uint64_t size;
    std::variant<R, RangeFault> want;
  } cases[] = {
      {"", 10, R{}},
      {"bytes=", 10, R{}},
      {"bytes= , ,", 10, R{}},
      {"bytes=0-4", 10, R{{0, 5}}},
      {"bytes=5-", 10, R{{5, 5}}},
      {"bytes=-3", 10, R{{7, 3}}},
      {"bytes=-30", 10, R{{0, 10}}},
      {"bytes=8-100", 10, R{{8, 2}}},
      {"bytes= 0 - 1 ,\t4-5", 10, R{{0, 2}, {4, 2}}},
      {"bytes=20-30,2-3", 10, R{{2, 2}}},
      {"bytes=20-30", 10, RangeFault::Unsatisfiable},
      {"bytes=-0", 10, RangeFault::Unsatisfiable},
      {"bytes=-5", 0, RangeFault::Unsatisfiable},
      {"bytes=0-0", 0, RangeFault::Unsatisfiable},
      {"bytes=4-2", 10, RangeFault::Malformed},
      {"bytes=x-5", 10, RangeFault::Malformed},
      {"bytes=+1-5", 10, RangeFault::Malformed},
      {"items=0-1", 10, RangeFault::Malformed},
      {"Bytes=0-1", 10, RangeFault::Malformed},
      {"bytes=5", 10, RangeFault::Malformed},
      {"bytes=-", 10, RangeFault::Malformed},
      {"bytes=0-99999999999999999999", 10, RangeFault::Malformed},
      {"bytes=20-30,4-2", 10, RangeFault::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, c.size), c.want) << c.value;
}

TEST(MediaMime, TakesTheLastExtensionIgnoringCase) {
  std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},
      {"PHOTO.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"clip.OGG", "video/ogg"},
      {"song.oga", "audio/ogg"},
      {"m.m4a", "audio/mp4"},
      {"v.mkv", "video/x-matroska"},
      {"i.svg", "image/svg+xml"},
      {"notes.txt", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"a.tar.gz.webm", "video/webm"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(media_mime_type(path), type) << path;
}

TEST_F(MediaServerTest, RangesOfATenByteFile) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::string body;
  } cases[] = {
      {nullptr, 200, nullptr, "0123456789"},
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=0-1,4-5", 206, "bytes 0-1/10", "01"},
      {"bytes=20-30,2-3", 206, "bytes 2-3/10", "23"},
      {"bytes=", 200, nullptr, "0123456789"},
      {"bytes=20-30", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=4-2", 416, "bytes */10", ""},
      {"bytes=x-5", 416, "bytes */10", ""},
      {"items=0-1", 416, "bytes */10", ""},
      {"bytes=5", 416, "bytes */10", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.range) headers.push_back(std::string("Range: ") + c.range);
    auto r = get("/media/media/a.png", headers);
    SCOPED_TRACE(c.range ? c.range : "(none)");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 416) EXPECT_EQ(r.header("Accept-Ranges"), std::nullopt);
  }
}

TEST_F(MediaServerTest, AnswersCarryTheirHeadersInOrder) {
  auto whole = get("/media/media/a.png");
  EXPECT_EQ(whole.header_names(), (std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges",
                                                            "Access-Control-Allow-Origin", "Connection"}));
  EXPECT_EQ(whole.header("Content-Type"), "image/png");
  EXPECT_EQ(whole.header("Content-Length"), "10");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "*");

  auto part = get("/media/media/a.png", {"Range: bytes=0-4"});
  EXPECT_EQ(part.header_names(),
            (std::vector<std::string>{"Content-Type", "Content-Range", "Content-Length", "Accept-Ranges",
                                      "Access-Control-Allow-Origin", "Connection"}));
  EXPECT_EQ(part.header("Content-Length"), "5");

  auto head = request(port, "HEAD", "/media/media/a.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
}

TEST_F(MediaServerTest, EmptyFileAndBadRangeBytes) {
  write_bytes(media / "empty.bin", "");
  EXPECT_EQ(get("/media/media/empty.bin").status, 200);
  for (const char* range : {"bytes=-5", "bytes=0-0", "bytes=0-"}) {
    auto r = get("/media/media/empty.bin", {std::string("Range: ") + range});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */0");
  }
  // Bytes outside visible ASCII, control bytes included (which the request reader itself refuses).
  for (std::string bad :
       {std::string("bytes=0-\x80"), std::string("bytes=\xc3\xa9"), std::string("bytes=0-\x01"),
        std::string("bytes=\x7f"
                    "0-1"),
        std::string("bytes=0-\x1b[1")}) {
    auto r = get("/media/media/a.png", {"Range: " + bad});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid range header");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Another field's control byte is no range fault: the reader's plain refusal.
  auto other = get("/media/media/a.png", {"X-Note: a\x01b"});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(get("/media/media/a.png", {"Range: bytes=0-1\t"}).status, 206);
}

TEST_F(MediaServerTest, ServesOnlyRegularFilesInsideTheMediaFolder) {
  write_bytes(data / "secret.txt", "secret");
  fs::create_symlink(data / "secret.txt", media / "link.txt");
  write_bytes(media / "x%A.txt", "percent");
  write_bytes(media / "sub dir/n.txt", "spaced");
  fs::create_directories(media / "folder");
  const std::string abs_inside = (media / "a.png").string();
  const std::string abs_outside = (data / "secret.txt").string();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/media/media/a.png", 200, "0123456789"},
      {"/media/" + abs_inside, 200, "0123456789"},   // "/media//abs/..." keeps the leading slash
      {"/media/media/x%2525A.txt", 200, "percent"},  // "%25" twice: the name holds "%A"... decoded once more
      {"/media/media/sub%2520dir/n.txt", 200, "spaced"},
      {"/media/media/../secret.txt", 404, "Not found"},
      {"/media/media/%2E%2E/secret.txt", 404, "Not found"},
      {"/media/media/link.txt", 404, "Not found"},
      {"/media/" + abs_outside, 404, "Not found"},
      {"/media/secret.txt", 404, "Not found"},
      {"/media/media/folder", 404, "Not found"},
      {"/media/media", 404, "Not found"},
      {"/media/media/missing.png", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The path is looked up before the Range header is read.
  EXPECT_EQ(get("/media/media/missing.png", {"Range: items=1"}).status, 404);
  // Other paths and methods.
  EXPECT_EQ(get("/other").status, 404);
  EXPECT_EQ(request(port, "POST", "/media/media/a.png").status, 405);
}

TEST_F(MediaServerTest, NamesTheLetterOfAnEncodedPercentSign) {
  write_bytes(media / "A.txt", "letter");
  // "%2541": decoded once by the router to "%41", once more to "A".
  auto r = get("/media/media/%2541.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "letter");
}

TEST_F(MediaServerTest, RefusesForeignHostsAndOrigins) {
  const std::string p = std::to_string(port);
  const std::pair<std::vector<std::string>, int> hosts[] = {
      {{"Host: evil.example:" + p}, 403},
      {{"Host: 127.0.0.1:1"}, 403},
      {{}, 403},  // HTTP/1.1 without Host
      {{"Host: localhost:" + p}, 200},
      {{"Host: LOCALHOST:" + p}, 200},  // host names compare without case
      {{"Host: LocalHost:" + p}, 200},
      {{"Host: LOCALHOST.evil.example:" + p}, 403},
  };
  for (const auto& [headers, status] : hosts)
    EXPECT_EQ(request(port, "GET", "/media/media/a.png", headers, {}, false).status, status)
        << (headers.empty() ? "(no Host)" : headers[0]);
  // HTTP/1.0 needs no Host: served from loopback.
  testing::RawConnection old(port);
  old.send("GET /media/media/a.png HTTP/1.0\r\n\r\n");
  auto r10 = old.read_response();
  EXPECT_EQ(r10.status, 200);
  EXPECT_EQ(r10.body, "0123456789");
  for (const char* origin :
       {"http://evil.example", "null", "http://localhost.evil.example", "https://localhost"})
    EXPECT_EQ(get("/media/media/a.png", {std::string("Origin: ") + origin}).status, 403) << origin;
  for (const char* origin : {"corvane://localhost", "http://localhost:5173", "http://127.0.0.1"}) {
    auto r = get("/media/media/a.png", {std::string("Origin: ") + origin});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
}

TEST_F(MediaServerTest, StreamsLargeFilesAndRangesInPieces) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_bytes(media / "big.mp4", big);
  auto whole = get("/media/media/big.mp4");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(whole.body == big);
  auto part = get("/media/media/big.mp4", {"Range: bytes=100000-"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(100000));

  // Keep-alive: two answers on one connection, the second after a streamed one.
  testing::RawConnection c(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  c.send("GET /media/media/a.png HTTP/1.1\r\n" + host + "Range: bytes=1-2\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "12");
  c.send("GET /media/media/a.png HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(c.read_response().body, "0123456789");
}

TEST_F(MediaServerTest, AnswersRequestsAfterTheStarterDropsItsHandle) {
  handle.reset();
  EXPECT_EQ(get("/media/media/a.png").status, 200);
}

TEST(MediaServerStart, FailedBindLogsAndLeavesThePortUnset) {
  log::ScopedCapture capture;
  MediaServerOptions options;
  options.address = "192.0.2.1";  // not an address of this machine
  start_media_server_and_store_port(options);
  EXPECT_EQ(MEDIA_PORT.get(), 0);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "app_lib::services::media_server");
  EXPECT_TRUE(records[0].message.starts_with("Media server failed to bind: ")) << records[0].message;
  EXPECT_EQ(records[1].target, "app_lib");
  EXPECT_EQ(records[1].message,
            "Failed to start media server: Failed to get media server port: receiving on a closed channel");

  support::ScopedAppData app;
  start_media_server_and_store_port();
  const uint16_t port = MEDIA_PORT.get();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(capture.sink().contains(log::Level::Info,
                                      "Media server listening on http://127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(
      capture.sink().contains(log::Level::Info, "Media server started on port " + std::to_string(port)));
  EXPECT_EQ(testing::request(port, "GET", "/media/nothing").status, 404);
}

}  // namespace
}  // namespace corvane
