/*
 * Serves files of the media folder over HTTP, whole or as one byte range. A request first passes a
 * Host and Origin check, then a task on a dedicated pool resolves the path, opens the file, picks
 * the range and answers with headers plus a source that owns the descriptor. The connection then
 * pulls the body from that source piece by piece, and each pull goes through the same pool. Since
 * the listening port is known only after the bind, the check reads it from a shared cell filled
 * once the server has started.
 */
#include "services/servers/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include "utils/error.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The file piece handed to the connection at a time: no program memory holds it.
constexpr uint64_t kChunk = 4 << 20;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts plain decimal digits only: empty text, a sign or a blank gives no value. So does
// overflow, for instance 18446744073709551616, which is one more than 64 bits hold.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Hands [offset, offset + remaining) of an open file to the connection in bounded pieces that the
// kernel copies to the socket. Each piece is read ahead into the page cache on the blocking pool first,
// so that the I/O threads do not wait for the disk.
class FileSource final : public http::BodySource {
 public:
  // Takes ownership of `fd`, which the destructor closes. Pieces only borrow the descriptor, so
  // the source must stay alive until its last piece has been sent.
  FileSource(std::shared_ptr<rt::WorkPool> files, int fd, uint64_t offset, uint64_t remaining)
      : files_(std::move(files)), fd_(fd), offset_(offset), remaining_(remaining) {}
  ~FileSource() override { ::close(fd_); }

  void next(std::function<void(http::Piece)> deliver) override {
    // The end is a piece of its own, delivered without the pool. A 10 MiB file gives pieces of 4,
    // 4 and 2 MiB and then this one; an empty file gives only this one.
    if (remaining_ == 0) return deliver(http::Piece{{}, true, false});
    // The strong reference held by the task keeps the source, and with it the descriptor, alive
    // until the task has run, even if the connection lets go of it meanwhile.
    auto self = weak_self.lock();
    auto shared_deliver = std::make_shared<std::function<void(http::Piece)>>(std::move(deliver));
    const bool queued = files_->try_post([self, shared_deliver] {
      // After a cancel the task ends without calling the callback at all.
      if (self->cancelled_) return;
      http::Piece piece;
      piece.file = self->fd_;
      piece.file_offset = self->offset_;
      piece.file_length = std::min<uint64_t>(kChunk, self->remaining_);
      ::readahead(self->fd_, static_cast<off64_t>(piece.file_offset),
                  static_cast<std::size_t>(piece.file_length));
      // The position moves on before the piece is delivered, because the receiver may ask for the
      // next piece from inside the callback.
      self->offset_ += piece.file_length;
      self->remaining_ -= piece.file_length;
      (*shared_deliver)(std::move(piece));
    });
    // A refused post is reported as a failed piece, so that the connection is not left waiting for
    // data.
    if (!queued) (*shared_deliver)(http::Piece{{}, false, true});
  }
  void cancel() override { cancelled_ = true; }

  // Set by make_source; next() depends on it to get a shared reference to its own object.
  std::weak_ptr<FileSource> weak_self;

 private:
  std::shared_ptr<rt::WorkPool> files_;
  int fd_;
  uint64_t offset_;
  uint64_t remaining_;
  // Atomic because cancel() may run on another thread than the pool task that reads it. The offset
  // and the remaining length have no such protection, so next() must not be called again before
  // the previous piece was delivered.
  std::atomic<bool> cancelled_{false};
};

// The way to create a FileSource: weak_self can be set only once the shared pointer exists, and
// without it the task in next() would hold a null pointer.
std::shared_ptr<FileSource> make_source(std::shared_ptr<rt::WorkPool> files, int fd, uint64_t offset,
                                        uint64_t remaining) {
  auto s = std::make_shared<FileSource>(std::move(files), fd, offset, remaining);
  s->weak_self = s;
  return s;
}

http::Response not_found() {
  return http::Response::text(404, "Not found");
}

// Compares whole path components, so /data/media2 is not inside /data/media although the text
// begins the same. Both paths must be canonical, since ".." and links are not resolved here. The
// folder itself counts as inside.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The origin answer header: the page's own origin echoed, "*" for a request without Origin.
std::string allow_origin_value(const http::Request& request) {
  auto origin = request.header("Origin");
  return origin ? std::string(*origin) : "*";
}

}  // namespace

std::string_view media_mime_type(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension. A dot in a folder name, as in "a.b/c",
  // yields "b/c", which matches no entry and gets the fallback type.
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},    {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},        {"ico", "image/x-icon"},   {"tif", "image/tiff"},
      {"tiff", "image/tiff"},      {"avif", "image/avif"},    {"mp4", "video/mp4"},
      {"webm", "video/webm"},      {"ogg", "video/ogg"},      {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},  {"qt", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"}, {"wmv", "video/x-ms-wmv"}, {"flv", "video/x-flv"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},      {"oga", "audio/ogg"},
      {"aac", "audio/aac"},        {"flac", "audio/flac"},    {"m4a", "audio/mp4"},
  };
  for (const auto& [e, type] : kTable)
    if (e == ext) return type;
  return "application/octet-stream";
}

// An empty list means that no range was asked for, as with an empty value or "bytes=" alone. One
// malformed piece rejects the whole header, while a well-formed piece that selects nothing is just
// dropped. With size 1000, "bytes=0-99,-50,5000-" gives {0,100} and {950,50}.
std::variant<std::vector<MediaRange>, RangeFault> parse_range_header(std::string_view value, uint64_t size) {
  std::vector<MediaRange> ranges;
  if (value.empty()) return ranges;
  if (!value.starts_with("bytes=")) return RangeFault::Malformed;
  std::string_view rest = value.substr(6);
  bool dropped = false;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = trim_blanks(rest.substr(0, comma));
    if (!piece.empty()) {
      const auto dash = piece.find('-');
      if (dash == std::string_view::npos) return RangeFault::Malformed;
      const auto first = trim_blanks(piece.substr(0, dash));
      const auto last = trim_blanks(piece.substr(dash + 1));
      if (first.empty()) {
        auto n = parse_u64(last);
        if (!n) return RangeFault::Malformed;
        // A suffix longer than the file means the whole file: "-1500" of 1000 bytes gives start 0
        // and length 1000. Without the limit, size - length would wrap around.
        const uint64_t length = std::min(*n, size);
        // Nothing selected (a zero suffix, or any suffix of an empty file).
        if (length == 0)
          dropped = true;
        else
          ranges.push_back({size - length, length});
      } else {
        auto s = parse_u64(first);
        if (!s) return RangeFault::Malformed;
        std::optional<uint64_t> e;
        if (!last.empty()) {
          e = parse_u64(last);
          if (!e || *e < *s) return RangeFault::Malformed;
        }
        // The end is inclusive and is cut to the last byte before the length is computed:
        // "900-2000" of 1000 bytes gives {900,100}. Cutting first also keeps the + 1 from
        // overflowing when the end is the largest 64-bit number.
        if (*s >= size)
          dropped = true;
        else if (!e)
          ranges.push_back({*s, size - *s});
        else
          ranges.push_back({*s, std::min(*e, size - 1) - *s + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Unsatisfiable only if no piece was usable and at least one was dropped; a list of nothing but
  // commas still returns the empty list.
  if (ranges.empty() && dropped) return RangeFault::Unsatisfiable;
  return ranges;
}

// The folder is looked up anew on each call of the function, not once when the server starts.
MediaRoot app_media_root() {
  return MediaRoot{[] { return app_data_dir(); }};
}

namespace {

// Bytes above 0x7E are refused along with control bytes; an empty value passes.
bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

}  // namespace

http::Response media_bad_request(std::string_view raw_head) {
  // The lines of the head as far as they are left (the reader may have taken the request line
  // already), up to the empty line that ends it.
  std::string_view head = raw_head.substr(0, raw_head.find("\r\n\r\n"));
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const auto colon = line.find(':');
    // Lines without a colon, such as a plain request line, are not fields and are passed over.
    if (colon == std::string_view::npos) continue;
    std::string name(trim_blanks(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "range" && !is_visible_ascii_or_tab(trim_blanks(line.substr(colon + 1))))
      return http::Response::text(400, "Invalid range header");
  }
  return http::Response::empty(400);
}

void serve_media_file(const MediaRoot& root, const std::shared_ptr<rt::WorkPool>& files, std::string path,
                      const http::Request& request, http::Responder respond) {
  // The header values are copied here because the task runs later, when the request may no longer
  // exist.
  std::optional<std::string> range;
  if (auto h = request.header("Range")) range = std::string(*h);
  const std::string allow_origin = allow_origin_value(request);
  // Shared because both the task and the fallback after a refused post need the responder; just
  // one of the two uses it.
  auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
  const bool queued = files->try_post([root, files, path = std::move(path), range = std::move(range),
                                       allow_origin, shared_respond] {
    const http::Responder& respond = *shared_respond;
    // The tail was decoded once by the router; media paths are stored encoded once more.
    const std::string decoded = utf8_lossy(percent_decode(path));
    fs::path data_dir;
    try {
      data_dir = root.data_dir();
    } catch (const std::exception&) {
      return respond(not_found());
    }
    std::error_code ec;
    fs::path wanted(decoded);
    // The tail itself has to lead into the media folder: "media/a.png" becomes
    // data_dir/media/a.png, whereas "a.png" lands beside the folder and gets 404. An absolute tail
    // is taken as it is.
    if (wanted.is_relative()) wanted = data_dir / wanted;
    // Resolves links and ".." and fails for a missing file, so the folder check below judges the
    // real location. The media folder is resolved the same way, which lets it be a link itself.
    const fs::path resolved = fs::canonical(wanted, ec);
    if (ec) return respond(not_found());
    const fs::path media = fs::canonical(data_dir / "media", ec);
    if (ec || !is_within(resolved, media)) return respond(not_found());
    if (!fs::is_regular_file(resolved, ec)) return respond(not_found());

    // The type follows the requested name, not the name of a link's target.
    const std::string content_type(media_mime_type(decoded));
    int fd;
    do {
      fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return respond(http::Response::text(500, errno_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return respond(http::Response::text(500, errno_text(err)));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    std::optional<MediaRange> chosen;
    // The range is looked at only once the file is open, so a missing file gives 404 whatever the
    // header holds. Until a source takes over the descriptor, each early return has to close it.
    if (range) {
      if (!is_visible_ascii_or_tab(*range)) {
        ::close(fd);
        return respond(http::Response::text(400, "Invalid range header"));
      }
      auto parsed = parse_range_header(*range, size);
      if (std::holds_alternative<RangeFault>(parsed)) {
        ::close(fd);
        return respond(http::Response::empty(416).header("Content-Range", "bytes */" + std::to_string(size)));
      }
      const auto& list = std::get<std::vector<MediaRange>>(parsed);
      // Only the first usable range is served, as a single part; an empty list leaves `chosen`
      // unset and sends the whole file.
      if (!list.empty()) chosen = list.front();
    }

    http::Response r;
    if (!chosen) {
      r.status = 200;
      r.header("Content-Type", content_type).header("Content-Length", std::to_string(size));
      r.stream = make_source(files, fd, 0, size);
    } else {
      // A chosen range has at least one byte, so size is not 0 here and size - 1 cannot wrap. For
      // {900,100} of 1000 bytes, end is 999 and the header reads "bytes 900-999/1000".
      const uint64_t end = std::min(size - 1, chosen->start + chosen->length - 1);
      const uint64_t length = end - chosen->start + 1;
      r.status = 206;
      r.header("Content-Type", content_type)
          .header("Content-Range", "bytes " + std::to_string(chosen->start) + "-" + std::to_string(end) +
                                       "/" + std::to_string(size))
          .header("Content-Length", std::to_string(length));
      r.stream = make_source(files, fd, chosen->start, length);
    }
    r.header("Accept-Ranges", "bytes").header("Access-Control-Allow-Origin", allow_origin);
    respond(std::move(r));
  });
  // The task will not run in this case, so the request is answered here.
  if (!queued) (*shared_respond)(http::Response::text(500, "background task failed"));
}

std::variant<MediaServerStarted, std::string> start_media_server(const MediaServerOptions& options) {
  http::Router router;
  // Copied so that the route handler, which outlives this call, does not refer to the caller's
  // options.
  MediaRoot root = options.root;
  // The server's own pool for its file work: nothing else of the program queues there, and nothing
  // the media server does waits in the shared pools.
  auto files = std::make_shared<rt::WorkPool>(
      "media-files", options.file_threads
                         ? options.file_threads
                         : static_cast<unsigned>(std::max<std::size_t>(4, rt::usable_cpu_count())));
  router.route("GET", "/media/{*path}", [root, files](http::Request& request, http::Responder respond) {
    serve_media_file(root, files, request.captures.at(0), request, std::move(respond));
  });
  auto routes = router.handler();
  // The handler is built before the port is known, so it shares this cell; atomic because I/O
  // threads read it while this thread stores the port.
  auto port_cell = std::make_shared<std::atomic<uint16_t>>(0);
  // Only pages of this program and local tools may read the files: a foreign Host (DNS rebinding) or
  // a foreign Origin is refused.
  http::Handler guarded = [routes, port_cell](http::Request& request, http::Responder respond) {
    if (!http::is_local_request(request, port_cell->load())) return respond(http::Response::empty(403));
    // A request without an Origin header passes; only one that is present and not local is
    // refused.
    if (auto origin = request.header("Origin"); origin && !http::is_local_origin(*origin))
      return respond(http::Response::empty(403));
    routes(request, std::move(respond));
  };

  http::ServerOptions server_options;
  server_options.address = options.address;
  // Port 0 lets the system pick a free port, which is read back after the start.
  server_options.port = 0;
  server_options.threads = options.threads;
  server_options.bad_request = media_bad_request;
  auto server = std::make_shared<http::Server>(server_options, guarded);
  if (auto error = server->start()) {
    log::error(kMediaLogTarget, "Media server failed to bind: " + *error);
    // The caller gets this fixed text; the actual cause is only in the log record above.
    return std::string("Failed to get media server port: receiving on a closed channel");
  }
  const uint16_t port = server->port();
  port_cell->store(port);
  log::info(kMediaLogTarget, "Media server listening on http://127.0.0.1:" + std::to_string(port));
  auto handle = std::make_shared<http::ShutdownSignal>();
  http::serve_until_signalled(server, handle);
  return MediaServerStarted{port, handle};
}

}  // namespace corvane
