#pragma once
// A plain-socket HTTP client for the server tests: sends the request text as written and reads the
// answer as the server wrote it (header order, exact bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// A connected loopback socket (throws when nothing listens).
class RawConnection {
 public:
  explicit RawConnection(uint16_t port, const char* address = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void send(std::string_view bytes);
  // Reads until `marker` has arrived (or the peer closed); returns all bytes read so far.
  std::string read_until(std::string_view marker);
  // Reads one answer with a Content-Length (or up to the close).
  RawResponse read_response(bool head = false);
  // Reads until the peer closes.
  std::string read_all();
  // True when the peer has closed or reset the connection (looks without waiting or taking bytes).
  bool closed_by_peer() const;
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// GET-like request with Host, optional extra header lines ("Name: value"), Connection: close.
RawResponse request(uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers = {}, std::string_view body = {},
                    bool with_host = true);
// True when a TCP connection to the address and port succeeds.
bool can_connect(uint16_t port, const char* address = "127.0.0.1");

}  // namespace corvane::testing
