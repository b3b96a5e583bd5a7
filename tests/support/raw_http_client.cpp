/*
 * Opens TCP connections to a server under test, sends bytes unchanged and splits the answer into
 * status, headers and body. RawConnection keeps received but unconsumed bytes in pending_, which
 * read_until, read_response and read_all share, so several answers can be read in turn from one
 * connection. request() makes one whole exchange on a fresh connection.
 */
#include "support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int connect_to(uint16_t port, const char* address) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

RawConnection::RawConnection(uint16_t port, const char* address) : fd_(connect_to(port, address)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect");
  // A recv that gets nothing for 20 s fails, and the read loops treat that like a close, so a
  // silent server cannot hang a test.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor follow an explicit close() without closing a descriptor number that may
  // since belong to something else.
  fd_ = -1;
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
    // connection into an error return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_until(std::string_view marker) {
  char buf[65536];
  // Searching all of pending_ finds a marker split across two reads. Nothing is consumed: the
  // bytes stay for the next read.
  while (pending_.find(marker) == std::string::npos) {
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return pending_;
}

bool RawConnection::closed_by_peer() const {
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Unread data counts as still open, even if a close follows it. A result of 0 is an orderly
  // close, while EAGAIN means an open but quiet connection.
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string RawConnection::read_all() {
  // The marker is one no ordinary answer contains, so reading runs to the close. Its length is
  // given because a plain C string would end at the first null.
  read_until(std::string_view("\0\0never\0", 8));
  return std::exchange(pending_, {});
}

RawResponse RawConnection::read_response(bool head) {
  read_until("\r\n\r\n");
  const auto end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no answer head: " + pending_);
  RawResponse r;
  // A view into pending_, so status and headers are copied out before the erase below. It stops
  // short of the blank line, which leaves the last header without a line end and so ends the loop.
  std::string_view text(pending_.data(), end);
  auto line_end = text.find("\r\n");
  std::string_view status_line = text.substr(0, line_end);
  // "HTTP/1.1 " takes 9 characters, so the three from index 9 are the code, such as "200".
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    text.remove_prefix(line_end + 2);
    line_end = text.find("\r\n");
    auto line = text.substr(0, line_end);
    auto colon = line.find(':');
    // Relies on ": " after the name: in "Content-Length: 5" the colon is at 14 and the value
    // starts at 16.
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  pending_.erase(0, end + 4);
  auto length = r.header("Content-Length");
  // An answer to HEAD may state a Content-Length but has no body; waiting for one would run into
  // the timeout.
  if (head) return r;
  if (length) {
    const std::size_t n = std::stoull(*length);
    char buf[65536];
    while (pending_.size() < n) {
      auto got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    // The body is shorter than announced when the peer closes early. Bytes beyond it remain in
    // pending_ for the next answer.
    r.body = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, r.body.size());
  } else {
    // Without a length the body is whatever arrives up to the close; chunk framing, if there is
    // some, stays in it.
    r.body = read_all();
  }
  return r;
}

RawResponse request(uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body, bool with_host) {
  RawConnection c(port);
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (with_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // A POST with no body still announces "Content-Length: 0".
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  c.send(text);
  return c.read_response(method == "HEAD");
}

bool can_connect(uint16_t port, const char* address) {
  int fd = connect_to(port, address);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace corvane::testing
