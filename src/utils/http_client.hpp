#pragma once
// The HTTP client (libcurl): one client per configuration, shared freely between threads. Each client
// keeps a small pool of transfer handles (last used, first reused), each with its own live connections,
// so requests to the same origin reuse their connections; DNS answers and TLS sessions are shared by
// the whole pool. The proxy is only ever the one given in the options: the proxy
// environment variables (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case forms)
// are never read.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// ---- percent-encoding

// Every byte except the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex). For path segments
// and the query values of the signal service's paths.
std::string url_encode_component(std::string_view s);
// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space as "+", every other byte %XX.
std::string form_urlencode(std::string_view s);
// "k=v&k2=v2" with keys and values form-encoded.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes %XX (and "+" as space when `plus_as_space`); a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// ---- status texts

// The standard reason phrase ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

// ---- headers

// Header fields in arrival order; names compare case-insensitively (ASCII).
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // the first field of that name
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// ---- errors

enum class HttpErrorKind {
  Builder,   // the client, the URL, a method or a header could not be used; nothing was sent
  Request,   // the request could not be sent or no response head arrived (connect, TLS, proxy, time-out)
  Redirect,  // more redirects than the client follows, or a redirect it refuses to follow
  Decode,    // the head arrived but the body could not be read to its end (or was not what was expected)
};

// A failure of the client. Its own text is the kind's text, followed for every kind but Decode by
// " for url ({url})" when the URL is known:
//   "builder error", "error sending request", "error following redirect", "error decoding response body".
// The causes (outer first) say why, e.g. "operation timed out" and then libcurl's own message.
class HttpError : public std::exception {
 public:
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string url;                  // the normalised request URL, empty when it could not be parsed
  std::vector<std::string> causes;  // outermost first
  bool timeout = false;             // the time limit ran out
  bool connect = false;             // no connection could be made (refused, unreachable, name lookup)
  bool proxy = false;               // the proxy could not be reached or refused the request
  int curl_code = 0;                // libcurl's CURLcode, 0 when none

  HttpError() = default;
  HttpError(HttpErrorKind k, std::string u, std::vector<std::string> c = {})
      : kind(k), url(std::move(u)), causes(std::move(c)) {}

  bool is_timeout() const { return timeout; }
  bool is_connect() const { return connect; }
  bool is_proxy() const { return proxy; }
  bool is_builder() const { return kind == HttpErrorKind::Builder; }

  // The error's own text, without causes.
  std::string text() const;
  // The own text, then " → " and each cause in turn.
  std::string chain_text() const;
  const char* what() const noexcept override;  // chain_text()

 private:
  mutable std::string what_;
};

// The text of an error and its chain of causes, separated by " → ".
inline std::string error_chain_text(const HttpError& e) {
  return e.chain_text();
}

// ---- requests and responses

struct ByteRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // inclusive; none: to the end ("bytes={start}-")
};

// A request body read from a file as it is sent: the first `length` bytes of the file at `path` (a
// shorter file fails the request). Nothing of it is held in memory; a request that libcurl sends again
// (a redirect, a reused connection that had closed) reads the body again from its start.
struct HttpFileBody {
  std::filesystem::path path;
  uint64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE or any other token
  // http or https. Dot segments ("/a/../b") are resolved, unless `path_as_is`.
  std::string url;
  // The path goes out exactly as given ("//", "." and ".." kept), as signed requests need.
  bool path_as_is = false;
  // Appended to the URL's own query, form-encoded ("a b&c" -> "a+b%26c").
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;  // sent after the client's default headers, replacing fields of the same name
  std::string body;     // bytes; sent for every method but GET/HEAD with an empty body
  // Replaces `body`: sent for every method but HEAD, with a Content-Length of its length.
  std::optional<HttpFileBody> body_file;
  // Replaces the client's total time limit for this request; 0 means none.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<ByteRange> range;  // sends "Range: bytes=..."
  // A stop request cancels the transfer (it then ends as cancelled, not as an error).
  std::stop_token stop;

  static HttpRequest get(std::string url);
  static HttpRequest head(std::string url);
  static HttpRequest post(std::string url, std::string body = {}, std::string content_type = {});
  // Sets the body and "Content-Type: application/json".
  HttpRequest& json_text(std::string json);
  HttpRequest& json(const nlohmann::json& value);
  HttpRequest& json(const nlohmann::ordered_json& value);
  HttpRequest& header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // the URL that answered, after redirects
  bool ok() const { return status >= 200 && status <= 299; }
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

struct HttpStreamResult {
  HttpResponseHead head;  // status 0 when cancelled before the head arrived
  bool cancelled = false;
  uint64_t body_bytes = 0;  // bytes handed to the chunk handler
};

// Receives the head once it has arrived; false cancels the transfer.
using HttpHeadHandler = std::function<bool(const HttpResponseHead&)>;
// Receives the body piece by piece as it arrives; false cancels the transfer.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

struct HttpClientOptions {
  // Limit for a whole request, connection to last body byte; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Limit for making the connection; 0 means the system's default.
  std::chrono::milliseconds connect_timeout{0};
  // "http://127.0.0.1:7890" (any http, https or socks scheme; "host:port" means http): every request,
  // whatever its scheme or host, goes through it. None: every request goes direct.
  std::optional<std::string> proxy;
  // A transfer that moves fewer than `low_speed_limit` bytes per second for `low_speed_time` is
  // aborted as timed out (a request error before the head, a body error after it); 0 means never.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  std::string user_agent;  // empty: no User-Agent field
  HttpHeaders default_headers;
  bool follow_redirects = true;
  int max_redirects = 10;
  // A redirect to another scheme, host or port is not followed: the request fails with a Redirect
  // error that names the target. Whatever this says, a redirect from https to http is never followed.
  bool same_origin_redirects_only = false;
  // The most body bytes read for one response (after decoding); a longer body, or one whose
  // Content-Length announces more, fails the request with a Decode error naming the limit, so that
  // no more than the limit is ever held. 0 means no limit.
  uint64_t max_body_bytes = 0;
  // PEM certificates to trust instead of the system's authorities (a private authority); empty: the
  // system's.
  std::filesystem::path ca_file;
  bool accept_compressed = false;  // ask for gzip/deflate/br and decode the body
};

// The URL that a request goes to: `url` parsed and normalised (dot segments kept with `path_as_is`),
// `query` appended. Throws a Builder HttpError when the URL does not parse ("builder error") or is not
// http/https with a host ("builder error for url (...)").
std::string build_request_url(std::string_view url,
                              const std::vector<std::pair<std::string, std::string>>& query = {},
                              bool path_as_is = false);

class HttpClient {
 public:
  // Throws a Builder HttpError when the proxy address cannot be used.
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body. Any status is a response; HttpError otherwise.
  // A cancelled request (stop token) throws a Request HttpError with the cause "request cancelled".
  HttpResponse request(const HttpRequest& req) const;
  // Sends the request and hands the body to `on_chunk` as it arrives. HttpError on failure.
  HttpStreamResult stream(const HttpRequest& req, const HttpChunkHandler& on_chunk,
                          const HttpHeadHandler& on_head = {}) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
