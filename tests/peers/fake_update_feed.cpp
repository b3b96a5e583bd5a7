/*
 * Runs a small HTTP/1.1 server on a loopback port that serves an update manifest and an installer
 * file, with scripted ways for the download to go wrong. One thread accepts connections and gives
 * each its own worker, which reads one request, records it, answers and closes. Setters, accept
 * thread and workers share the manifest, installer, scripts, request log and open descriptors
 * under one mutex, which is released before a reply is sent so that a stalled client cannot block
 * the others. Replies are written by hand on raw sockets because a scripted one may break off
 * before its announced length.
 */
#include "peers/fake_update_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace corvane::peers {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Header names are case-insensitive, so they are lowered before comparison. The unsigned char
// parameter matters: tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Each reply announces "Connection: close" because a worker handles a single request per
// connection.
std::string head_text(int status, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : fields) h += k + ": " + v + "\r\n";
  return h + "Connection: close\r\n\r\n";
}

// "bytes=N-" -> N; anything else -> nothing.
std::optional<uint64_t> range_start(const std::optional<std::string>& range) {
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  // Drops the 6 characters of "bytes=" and the final dash: "bytes=100-" has 10 characters, leaving
  // the 3 of "100". A bare "bytes=-" leaves nothing, which from_chars rejects.
  const std::string_view n(range->data() + 6, range->size() - 7);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || p != n.data() + n.size()) return std::nullopt;
  return v;
}

}  // namespace

FakeUpdateFeed::FakeUpdateFeed() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads the choice back for base_url().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not listen on a loopback port");
  port_ = ntohs(addr.sin_port);
  // Started last, since the accept loop needs the listening socket. Clients can connect as soon as
  // the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeUpdateFeed::~FakeUpdateFeed() {
  // The flag must be set before the shutdown, so that the accept loop, woken with an error, sees
  // it and returns. Once that thread is joined, no new worker or descriptor can appear.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because each worker takes it to remove its descriptor before ending.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string FakeUpdateFeed::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeUpdateFeed::set_manifest(std::string body, int status) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(body);
  manifest_status_ = status;
}

std::string FakeUpdateFeed::manifest_json(const std::string& version, const std::string& url,
                                          const std::string& signature,
                                          const std::optional<std::string>& notes, bool per_platform,
                                          const std::string& platform_key) {
  // The ordered type keeps the keys in the order they are added. Without notes the key is absent
  // rather than null.
  nlohmann::ordered_json m;
  m["version"] = version;
  if (notes) m["notes"] = *notes;
  m["pub_date"] = "2026-12-01T00:00:00Z";
  if (per_platform) {
    m["platforms"][platform_key] = {{"url", url}, {"signature", signature}};
    m["platforms"]["windows-x86_64"] = {{"url", url + ".exe"}, {"signature", "c2ln"}};
  } else {
    m["url"] = url;
    m["signature"] = signature;
  }
  return m.dump(2);
}

void FakeUpdateFeed::set_installer(std::string bytes, std::string path) {
  std::lock_guard lk(mu_);
  // Installs a new shared string instead of changing the old one, so a download already running
  // keeps its bytes.
  installer_ = std::make_shared<const std::string>(std::move(bytes));
  installer_path_ = std::move(path);
}

void FakeUpdateFeed::script_get(std::vector<FeedReply> replies) {
  std::lock_guard lk(mu_);
  // Replaces whatever was left of an earlier script.
  get_script_.assign(replies.begin(), replies.end());
}

void FakeUpdateFeed::script_head(std::vector<FeedReply> replies) {
  std::lock_guard lk(mu_);
  head_script_.assign(replies.begin(), replies.end());
}

std::vector<FeedRequest> FakeUpdateFeed::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeUpdateFeed::request_count(const std::string& method) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const FeedRequest& r) { return r.method == method; }));
}

void FakeUpdateFeed::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeUpdateFeed::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held while the descriptor is listed and its worker started, so the worker cannot look for an
    // entry that is not there yet.
    std::lock_guard lk(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handle(fd);
      // Unlisting and closing happen under one lock; otherwise the destructor could shut down a
      // number the system had already reused.
      std::lock_guard lk2(mu_);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      ::close(fd);
    });
  }
}

void FakeUpdateFeed::handle(int fd) {
  // The request head.
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || in.size() > 65536) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  FeedRequest req;
  const std::string first = in.substr(0, in.find("\r\n"));
  const auto sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so the path is the 12 characters
  // from 4.
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = first.size() + 2;
  while (pos < in.size()) {
    const auto end = in.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    const std::string line = in.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "range") req.range = value;
    if (name == "user-agent") req.user_agent = value;
  }

  std::unique_lock lk(mu_);
  // Logged before any reply is chosen, so refused and unknown requests count too.
  requests_.push_back(req);
  if (req.path == "/latest.json") {
    const std::string body = manifest_;
    const int status = manifest_status_;
    lk.unlock();
    send_all(fd, head_text(status, {{"Content-Type", "application/json"},
                                    {"Content-Length", std::to_string(body.size())}}) +
                     (req.method == "HEAD" ? "" : body));
    return;
  }
  if (req.path != installer_path_) {
    lk.unlock();
    send_all(fd, head_text(404, {{"Content-Length", "9"}}) + "not found");
    return;
  }
  const auto file_ptr = installer_;
  const std::string& file = *file_ptr;
  auto& queue = req.method == "HEAD" ? head_script_ : get_script_;
  FeedReply reply;
  // Only requests for the installer path use up a scripted reply, one each; HEAD and GET have
  // separate queues.
  if (!queue.empty()) {
    reply = queue.front();
    queue.pop_front();
  }
  lk.unlock();

  // Returning without sending makes the worker close the connection with no response.
  if (reply.kind == FeedReply::Kind::Refuse) return;
  if (reply.kind == FeedReply::Kind::Status) {
    const std::string body = "scripted status";
    send_all(fd, head_text(reply.status, {{"Content-Length", std::to_string(body.size())}}) +
                     (req.method == "HEAD" ? "" : body));
    return;
  }
  if (req.method == "HEAD") {
    std::vector<std::pair<std::string, std::string>> fields;
    // Unset announces the real size, an empty text omits the header, and any other text is sent as
    // it stands, even if wrong.
    if (!reply.head_length)
      fields.emplace_back("Content-Length", std::to_string(file.size()));
    else if (!reply.head_length->empty())
      fields.emplace_back("Content-Length", *reply.head_length);
    send_all(fd, head_text(200, fields));
    return;
  }

  // GET: 206 from the asked offset, or the whole file.
  int status = 200;
  uint64_t from = 0;
  const auto start = range_start(req.range);
  if (start && reply.kind != FeedReply::Kind::IgnoreRange) {
    if (*start >= file.size()) {
      send_all(fd, head_text(416, {{"Content-Range", "bytes */" + std::to_string(file.size())},
                                   {"Content-Length", "0"}}));
      return;
    }
    status = 206;
    from = *start;
  }
  // With 10 bytes and "bytes=4-", the body is 6 bytes long and the range reads "bytes 4-9/10".
  const std::string_view body = std::string_view(file).substr(from);
  std::vector<std::pair<std::string, std::string>> fields = {{"Content-Length", std::to_string(body.size())},
                                                             {"Content-Type", "application/octet-stream"}};
  if (status == 206)
    fields.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(file.size() - 1) + "/" +
                                             std::to_string(file.size()));
  if (!send_all(fd, head_text(status, fields))) return;
  if (reply.kind == FeedReply::Kind::Cut || reply.kind == FeedReply::Kind::Stall) {
    // The head already promised the full body, so the client sees a short one. cut_after counts
    // from the start of this body, not of the file.
    send_all(fd, body.substr(0, std::min<uint64_t>(reply.cut_after, body.size())));
    if (reply.kind == FeedReply::Kind::Cut) return;
    // Stall: keep the connection open and silent until the client gives up or the feed stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stopping_. Bytes from the client are discarded; a
      // close or error ends the wait.
      if (::poll(&p, 1, 100) > 0) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
    }
    return;
  }
  // Large files go out in pieces so that the client streams them.
  for (std::size_t off = 0; off < body.size(); off += 1 << 20)
    if (!send_all(fd, body.substr(off, 1 << 20))) return;
}

}  // namespace corvane::peers
