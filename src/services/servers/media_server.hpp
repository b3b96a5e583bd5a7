#pragma once
// The media server: a loopback HTTP server with one route, GET "/media/{*path}", from which the web
// front end loads the media files of notes kept in the media folder of the app data folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/http_server.hpp"

namespace corvane {

namespace rt {
class WorkPool;
}

// ---- serving files -------------------------------------------------------------------------------------

// The content type chosen by the text after the last "." of the path (case ignored).
std::string_view media_mime_type(std::string_view path);

struct MediaRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const MediaRange&) const = default;
};
enum class RangeFault { Malformed, Unsatisfiable };
// The ranges of a Range header value in header order, or why none can be served.
std::variant<std::vector<MediaRange>, RangeFault> parse_range_header(std::string_view value,
                                                                     uint64_t file_size);

// Where the media files live and how a tail is resolved: a relative tail counts from `data_dir`, and
// only regular files inside `data_dir`/media are served.
struct MediaRoot {
  std::function<std::filesystem::path()> data_dir;  // throws when it cannot be determined
};
MediaRoot app_media_root();

// Answers one media request. Its file work runs on `files`, the media server's own pool, so that it
// never waits behind work of other parts of the program.
void serve_media_file(const MediaRoot& root, const std::shared_ptr<rt::WorkPool>& files, std::string path,
                      const http::Request& request, http::Responder respond);
// The answer to a request head the reader refuses: 400 "Invalid range header" when a Range field holds
// a control byte, else 400 with an empty body.
http::Response media_bad_request(std::string_view raw_head);

// ---- the server ---------------------------------------------------------------------------------------

inline constexpr std::string_view kMediaLogTarget = "app_lib::services::media_server";

using MediaServerHandle = std::shared_ptr<http::ShutdownSignal>;
struct MediaServerStarted {
  uint16_t port = 0;
  MediaServerHandle handle;
};

struct MediaServerOptions {
  std::string address = "127.0.0.1";
  MediaRoot root = app_media_root();
  unsigned threads = 0;       // I/O threads; 0: one per logical processor
  unsigned file_threads = 0;  // threads of the file work pool; 0: max(4, logical processors)
};

// Binds address:0 and serves until the handle is signalled (dropping it does not stop the server).
// Returns the port, or "Failed to get media server port: receiving on a closed channel" when the server
// did not come up (after the record "Media server failed to bind: {}").
std::variant<MediaServerStarted, std::string> start_media_server(const MediaServerOptions& options = {});

}  // namespace corvane
