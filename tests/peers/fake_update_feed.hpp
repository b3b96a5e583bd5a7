#pragma once
// A stand-in for the update feed on 127.0.0.1 (a port the system chooses): the release manifest
// "/latest.json" and one installer file, answered on the wire by a script so that every odd reply a
// real feed or CDN can give is reproducible: HEAD with, without or with a wrong Content-Length; 206
// with Content-Range or 200 ignoring Range; any status; a body cut after N bytes; a refused
// connection; a stall. It records the method, path, Range and User-Agent of every request.
//
// Each connection carries one request and is closed after the reply (no keep-alive), so that a cut
// body is seen as such by the client.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::peers {

struct FeedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;  // the Range header as sent
  std::string user_agent;
};

// How to answer one request of the installer path (GET or HEAD). Unscripted requests get the
// default: HEAD with the right length, GET honouring "bytes=N-" with 206 and Content-Range.
struct FeedReply {
  enum class Kind {
    Normal,       // as above
    IgnoreRange,  // 200 with the whole file, whatever Range says
    Status,       // `status` with a short text body
    Cut,          // the head of the normal answer, then `cut_after` body bytes and the connection closes
    Refuse,       // the connection is closed before any reply
    Stall,        // the head and `cut_after` body bytes, then nothing until the client gives up
  };
  Kind kind = Kind::Normal;
  int status = 200;
  uint64_t cut_after = 0;
  // For HEAD: the Content-Length to send: nothing = the real length; "" = no header at all.
  std::optional<std::string> head_length;
};

class FakeUpdateFeed {
 public:
  FakeUpdateFeed();
  ~FakeUpdateFeed();
  FakeUpdateFeed(const FakeUpdateFeed&) = delete;
  FakeUpdateFeed& operator=(const FakeUpdateFeed&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  std::string manifest_url() const { return base_url() + "/latest.json"; }
  std::string installer_url() const { return base_url() + installer_path_; }

  // The manifest's body as served (any text, so that broken manifests can be served too).
  void set_manifest(std::string body, int status = 200);
  // The manifest for `version` in either form: "platforms" {key: {url, signature}} or top-level.
  static std::string manifest_json(const std::string& version, const std::string& url,
                                   const std::string& signature, const std::optional<std::string>& notes,
                                   bool per_platform, const std::string& platform_key = "linux-x86_64");
  void set_installer(std::string bytes, std::string path = "/corvane-installer.run");
  // Answers for the next installer GET and HEAD requests, each kind in order.
  void script_get(std::vector<FeedReply> replies);
  void script_head(std::vector<FeedReply> replies);

  std::vector<FeedRequest> requests() const;
  std::size_t request_count(const std::string& method) const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::shared_ptr<const std::string> installer_ = std::make_shared<const std::string>();
  std::string installer_path_ = "/corvane-installer.run";
  std::deque<FeedReply> get_script_, head_script_;
  std::vector<FeedRequest> requests_;
  std::vector<int> open_fds_;
};

}  // namespace corvane::peers
