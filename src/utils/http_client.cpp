/*
 * Sends HTTP and HTTPS requests through pooled libcurl easy handles and holds the URL, header and
 * error helpers that this needs. Both request() and stream() end in Impl::perform, which builds
 * the URL, merges the header fields, borrows a handle and runs one blocking transfer. During it
 * the callbacks of a Transfer object on perform's stack gather the head, judge redirects, enforce
 * the body limit and pass data on. Callbacks never throw into libcurl: they store an error or a
 * cancelled flag and stop the transfer, and perform turns that into an exception or a result
 * afterwards.
 */
#include "utils/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <array>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace corvane {

// ---------------------------------------------------------------------------------------------------
// Percent-encoding

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges instead of std::isalnum, so the answer does not change with the locale and
// bytes from 0x80 up are not letters.
bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Writes the high four bits first, in upper case: '/' is 0x2F, so c >> 4 gives '2', c & 0x0F gives
// 'F', and the result is "%2F".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Returns 0 to 15, or -1 for a character that is no hex digit; percent_decode relies on the
// negative value to recognise a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only 'A' to 'Z' change ('A' is 65, 'a' is 97); other bytes pass through, so UTF-8 text is not
// damaged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The result is a view into the argument, so it must not outlive the text behind it. CR and LF
// count as blanks too, which is how header_cb gets rid of line ends.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (is_alnum(c)) continue;
    // strchr also finds the terminating zero of its string, so without the second test a NUL byte
    // would pass as a token character.
    if (std::strchr("!#$%&'*+-.^_`|~", c) && c != 0) continue;
    return false;
  }
  return true;
}

}  // namespace

// For one URL component: a space becomes "%20" and '~' stays. "a b~" gives "a%20b~", where
// form_urlencode gives "a+b%7E".
std::string url_encode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out;
}

// The form variant: '*' stays raw, '~' is escaped and a space becomes '+'. A literal '+' is
// escaped as "%2B", so the two remain distinguishable after decoding.
std::string form_urlencode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_escaped(out, c);
  }
  return out;
}

// Keeps the order of the pairs and any repeated keys. {q: "a b"} and {n: ""} give "q=a+b&n="; an
// empty value still gets its equals sign.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(k);
    out += '=';
    out += form_urlencode(v);
  }
  return out;
}

// Lenient: an escape that is cut short or has a non-hex digit is copied as it stands, so "%4" and
// "%zz" come back unchanged. With plus_as_space, "%41+" gives "A" and a space.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside the input. For "%41" at i = 0 the last index read is 2 and the
    // size is 3, so it decodes; "%4" fails the test.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps over the third character. A decoded
        // '%' is therefore never taken as the start of another escape.
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Status texts

std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // A code without an entry, such as 299, has no text here; http_status_text then puts in its
      // placeholder and gives "299 <unknown status code>".
      return std::nullopt;
  }
}

std::string http_status_text(int status) {
  auto reason = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason ? *reason : "<unknown status code>");
}

// ---------------------------------------------------------------------------------------------------
// Headers

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Drops each existing field of that name, whatever its case, and appends the new one, so a
// replaced field moves to the end of the list. The removal must come first, because the name is
// moved away by add.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// With repeated fields the first one wins; get_all returns the values of them all, in the order
// they were added.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.first, name)) return e.second;
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (iequals(e.first, name)) out.push_back(e.second);
  return out;
}

bool HttpHeaders::contains(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.first, name)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Errors

std::string HttpError::text() const {
  std::string out;
  switch (kind) {
    case HttpErrorKind::Builder:
      out = "builder error";
      break;
    case HttpErrorKind::Request:
      out = "error sending request";
      break;
    case HttpErrorKind::Redirect:
      out = "error following redirect";
      break;
    case HttpErrorKind::Decode:
      out = "error decoding response body";
      break;
  }
  // Decode errors leave the URL out even when it is set; the other kinds show it if it is not
  // empty.
  if (kind != HttpErrorKind::Decode && !url.empty()) out += " for url (" + url + ")";
  return out;
}

std::string HttpError::chain_text() const {
  std::string out = text();
  for (const auto& c : causes) {
    out += " \xE2\x86\x92 ";  // " → "
    out += c;
  }
  return out;
}

// Builds the text at call time because kind, url and causes may be filled in after construction,
// as perform does. The pointer refers to what_, so it is good only until the next call or the end
// of the object. Building may run out of memory, and the function is noexcept, hence the fixed
// fallback.
const char* HttpError::what() const noexcept {
  try {
    what_ = chain_text();
    return what_.c_str();
  } catch (...) {
    return "HttpError";
  }
}

// ---------------------------------------------------------------------------------------------------
// Requests

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::head(std::string url) {
  HttpRequest r;
  r.method = "HEAD";
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  // An empty content type leaves the field unset, and perform then also suppresses the form type
  // that libcurl would add by itself.
  if (!content_type.empty()) r.headers.set("Content-Type", std::move(content_type));
  return r;
}

// Replaces the body and an earlier Content-Type but leaves the method alone, so the caller must
// pick one that sends a body.
HttpRequest& HttpRequest::json_text(std::string json) {
  body = std::move(json);
  headers.set("Content-Type", "application/json");
  return *this;
}

// dump() throws nlohmann's own exception, not HttpError, if a string in the value is not valid
// UTF-8. The overload for ordered_json keeps the insertion order of the keys, which a conversion
// to json would lose.
HttpRequest& HttpRequest::json(const nlohmann::json& value) {
  return json_text(value.dump());
}
HttpRequest& HttpRequest::json(const nlohmann::ordered_json& value) {
  return json_text(value.dump());
}

// ---------------------------------------------------------------------------------------------------
// libcurl plumbing

namespace {

// libcurl's global setup must run once, before other use and not from two threads at a time;
// call_once gives that to the first client or the first URL built.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one libcurl URL parser handle. u is null when it could not be allocated, so users test it
// before setting a URL.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  // Returns nothing when the part is absent or cannot be extracted. libcurl allocates the text, so
  // it is copied and then released with curl_free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s = out ? out : "";
    curl_free(out);
    return s;
  }
};

// Leading and trailing blanks and control characters go, tabs and line feeds inside go, and the
// characters that may not appear raw in a URL (spaces, quotes, angle brackets, non-ASCII bytes) are
// percent-encoded.
std::string clean_url_text(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // '%' is not in this list, so escapes already present are kept and not escaped twice: "a
    // b%20c" becomes "a%20b%20c".
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`')
      append_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string cause_of_url_error(CURLUcode rc) {
  return curl_url_strerror(rc);
}

}  // namespace

// Gives the normalised absolute URL, with the query pairs added, or throws a Builder error.
// Parsing comes first, then the pairs, then the checks of scheme and host, so each step works on
// text that libcurl has already accepted.
std::string build_request_url(std::string_view url,
                              const std::vector<std::pair<std::string, std::string>>& query,
                              bool path_as_is) {
  global_init();
  // Schemes unknown to libcurl are let through the parser so that the check further down can
  // refuse them with its own message. With path_as_is, "/../" segments in the path are not folded
  // away.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (path_as_is ? CURLU_PATH_AS_IS : 0u);
  std::string text = clean_url_text(url);
  UrlHandle h;
  if (!h.u) throw HttpError(HttpErrorKind::Builder, "", {"out of memory"});
  // c_str() would end at an inner NUL, and only the front part of the URL would be parsed and
  // requested.
  if (text.find('\0') != std::string::npos)
    throw HttpError(HttpErrorKind::Builder, "", {cause_of_url_error(CURLUE_MALFORMED_INPUT)});
  if (CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    throw HttpError(HttpErrorKind::Builder, "", {cause_of_url_error(rc)});
  std::string normal = h.get(CURLUPART_URL).value_or(text);
  if (!query.empty()) {
    // The pairs are joined to the URL text and the whole parsed again (setting the query part alone
    // would rewrite the escapes in lower case).
    std::optional<std::string> fragment = h.get(CURLUPART_FRAGMENT);
    std::string joined = normal;
    if (fragment) joined.erase(joined.size() - std::min(joined.size(), fragment->size() + 1));
    if (joined.find('?') == std::string::npos)
      joined += '?';
    else if (joined.back() != '?' && joined.back() != '&')
      joined += '&';
    joined += build_query(query);
    if (fragment) joined += "#" + *fragment;
    if (CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, joined.c_str(), flags); rc != CURLUE_OK)
      throw HttpError(HttpErrorKind::Builder, normal, {cause_of_url_error(rc)});
    normal = h.get(CURLUPART_URL).value_or(joined);
  }
  // Checked once the pairs are in, so that the refusal names the URL with its query.
  std::string scheme = h.get(CURLUPART_SCHEME).value_or("");
  for (auto& c : scheme) c = ascii_lower(c);
  if (scheme != "http" && scheme != "https")
    throw HttpError(HttpErrorKind::Builder, normal, {"URL scheme is not allowed"});
  if (h.get(CURLUPART_HOST).value_or("").empty())
    throw HttpError(HttpErrorKind::Builder, normal, {"URL has no host"});
  return normal;
}

namespace {

// Under CORVANE_LOOPBACK_ONLY (set for every test and benchmark run) the client talks to loopback
// addresses only: any other host is refused before its name is looked up, so no test can reach the
// outside world through a default address.
bool loopback_only() {
  const char* v = std::getenv("CORVANE_LOOPBACK_ONLY");
  // Unset, empty and "0" mean off; anything else switches the mode on, even "false".
  return v && *v && std::string_view(v) != "0";
}

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = ascii_lower(c);
  // libcurl gives IPv6 hosts in brackets, which inet_pton does not accept: "[::1]" is cut to
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void check_loopback_url(const std::string& url, std::string_view what) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return;
  std::string host = h.get(CURLUPART_HOST).value_or("");
  if (!is_loopback_host(host)) {
    HttpError e(HttpErrorKind::Request, url,
                {"loopback-only mode: " + std::string(what) + " " + host + " is not a loopback address"});
    // Marked like a failed connection, so callers that test this flag treat the refusal as an
    // unreachable host.
    e.connect = true;
    throw e;
  }
}

// The last guard for addresses reached some other way (a redirect): a socket to anything but a
// loopback address is never opened.
curl_socket_t open_loopback_socket(void*, curlsocktype, curl_sockaddr* addr) {
  bool ok = false;
  if (addr->family == AF_INET)
    ok = (ntohl(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr.s_addr) >> 24) == 127;
  else if (addr->family == AF_INET6)
    ok = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr);
  // libcurl takes this value as a failed connection attempt, so perform reports it through its
  // normal error path.
  if (!ok) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

}  // namespace

namespace {
// What perform returns when it does not throw. With cancelled set, the head may be empty and bytes
// counts only what was accepted before the stop.
struct Outcome {
  HttpResponseHead head;
  bool cancelled = false;
  uint64_t bytes = 0;
};
}  // namespace

// Owns the options, the handle pool and the cache shared between handles. Concurrent transfers are
// possible because each one takes its own easy handle; only the idle list and the shared cache
// need locks.
struct HttpClient::Impl {
  HttpClientOptions opts;
  std::string proxy;  // empty: direct
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, since libcurl locks the kinds separately and may hold
  // one while it takes another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;
  // Bounds what is kept, not what may run: with ten transfers at once, ten handles exist, and the
  // last two returned are closed.
  static constexpr std::size_t kMaxIdle = 8;

  // Easy handles go first: libcurl will not free a share that is still attached to one. Their
  // cleanup may call the lock callbacks, which works because the mutexes are destroyed only after
  // this body. No transfer may be running at this point.
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // The caller has the handle to itself until release(). The most recently returned one is taken
  // first, and its open connections can be used again.
  CURL* acquire() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // options only; connections and caches stay
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw HttpError(HttpErrorKind::Builder, "", {"could not create a transfer handle"});
    return h;
  }

  // Takes the handle back into the pool, or closes it together with its connections when the pool
  // is full. The cleanup runs outside the lock so that other threads do not wait for it.
  void release(CURL* h) {
    {
      std::lock_guard lk(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Outcome perform(const HttpRequest& req, std::string* body, const HttpChunkHandler* on_chunk,
                  const HttpHeadHandler* on_head);
};

namespace {

std::string normalise_proxy(const std::string& proxy) {
  std::string p(trim_ows(proxy));
  if (p.find("://") == std::string::npos) p = "http://" + p;
  UrlHandle h;
  if (!h.u || p.find('\0') != std::string::npos)
    throw HttpError(HttpErrorKind::Builder, "", {"invalid proxy address"});
  if (CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, p.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    throw HttpError(HttpErrorKind::Builder, "", {"invalid proxy address", cause_of_url_error(rc)});
  std::string scheme = h.get(CURLUPART_SCHEME).value_or("");
  for (auto& c : scheme) c = ascii_lower(c);
  static const std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (auto s : kSchemes) known = known || scheme == s;
  if (!known) throw HttpError(HttpErrorKind::Builder, "", {"invalid proxy address", "unknown proxy scheme"});
  if (h.get(CURLUPART_HOST).value_or("").empty())
    throw HttpError(HttpErrorKind::Builder, "", {"invalid proxy address", "proxy address has no host"});
  return h.get(CURLUPART_URL).value_or(p);
}

// Owns a libcurl string list. It must live until the transfer is over, because libcurl keeps the
// pointer given for the header list and does not copy the entries.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure the old list is left intact, so list is replaced only after the test and the
    // destructor still frees what was there.
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) throw HttpError(HttpErrorKind::Builder, "", {"out of memory"});
    list = n;
  }
};

// 304 is left out because it answers a conditional request and names no new place to go.
bool is_followed_redirect(int status) {
  return status >= 300 && status <= 399 && status != 304;
}

// Scheme, host and port of a parsed URL, the port written out also where it is the scheme's default.
std::string origin_of(const UrlHandle& u) {
  std::string scheme = u.get(CURLUPART_SCHEME).value_or("");
  for (auto& c : scheme) c = ascii_lower(c);
  std::string host = u.get(CURLUPART_HOST).value_or("");
  for (auto& c : host) c = ascii_lower(c);
  return scheme + "://" + host + ":" + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

std::string limit_text(uint64_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  // The MiB figure is added only where it is exact: 10485760 gives "10485760 bytes (10 MiB)",
  // while 10485761 gives just the byte count.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) text += " (" + std::to_string(bytes >> 20) + " MiB)";
  return text;
}

HttpError body_limit_error(uint64_t limit) {
  return HttpError(HttpErrorKind::Decode, "",
                   {"the response body is larger than the limit of " + limit_text(limit)});
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* h = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  std::string* body = nullptr;  // whole-body mode
  std::stop_token stop;
  bool follow = true;
  int max_redirects = 10;
  // Redirects accepted so far. header_cb compares it with max_redirects, and perform uses it to
  // tell a bad redirect target from a bad first request.
  int redirects = 0;
  bool same_origin_only = false;
  std::string url;     // the request's URL
  std::string origin;  // origin_of(url)
  uint64_t max_body = 0;
  // A HEAD response may announce the length of a body that is not sent, so the limit must not be
  // applied to it.
  bool counts_body = true;  // false for HEAD
  bool check_length = true;

  HttpResponseHead head;
  // Cleared at each status line, so fields of interim responses and redirects do not leak into the
  // final head.
  std::vector<HttpHeaders::Entry> fields;  // of the response being read
  // Set once the final response's head has ended. From then on perform classifies a failure as one
  // of reading the body; head_delivered in turn makes sure the head is handed on only once.
  bool head_done = false;
  bool head_delivered = false;
  bool cancelled = false;
  // An exception must not unwind through libcurl's C code. Callbacks keep it here and stop the
  // transfer, and perform rethrows it.
  std::exception_ptr error;
  // Body bytes accepted so far, counted after libcurl has undone a content encoding.
  uint64_t bytes = 0;

  bool has_location() const {
    for (const auto& f : fields)
      if (iequals(f.first, "Location")) return true;
    return false;
  }

  // Why the redirect of the head just read must not be followed; nothing when it may be.
  std::optional<HttpError> refused_redirect() const {
    std::string location;
    for (const auto& f : fields)
      if (iequals(f.first, "Location")) location = f.second;
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    UrlHandle target;
    if (!target.u || !eff ||
        curl_url_set(target.u, CURLUPART_URL, eff, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return std::nullopt;
    // Has to be read before the next curl_url_set, which replaces the answering URL in this handle
    // with the redirect target.
    const bool from_https = origin_of(target).starts_with("https:");
    // A relative Location is resolved against the URL that answered, as libcurl resolves it.
    const std::string cleaned = clean_url_text(location);
    if (curl_url_set(target.u, CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return std::nullopt;  // libcurl refuses it itself
    // The target is quoted in the error message, so user name and password are removed from it
    // first.
    curl_url_set(target.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(target.u, CURLUPART_PASSWORD, nullptr, 0);
    const std::string to = target.get(CURLUPART_URL).value_or(location);
    const std::string to_origin = origin_of(target);
    if (from_https && !to_origin.starts_with("https:"))
      return HttpError(HttpErrorKind::Redirect, url, {"redirect to " + to + " refused: it leaves https"});
    if (same_origin_only && to_origin != origin)
      return HttpError(HttpErrorKind::Redirect, url,
                       {"redirect to " + to + " refused: another scheme, host or port than the request's"});
    return std::nullopt;
  }

  // False, with the error set, when the body would pass the limit.
  bool within_limit(uint64_t more) {
    // A limit of 0 means none, and reaching the limit exactly is allowed: with 60 of 100 bytes
    // read, a chunk of 40 passes and one of 41 does not.
    if (max_body == 0 || !counts_body || bytes + more <= max_body) return true;
    error = std::make_exception_ptr(body_limit_error(max_body));
    return false;
  }

  // The head of the final response is complete; hands it on once. False stops the transfer.
  bool deliver_head() {
    // header_cb, each write_cb call and the end of perform may come here; the calls after the
    // first do nothing.
    if (head_delivered) return true;
    head_delivered = true;
    head_done = true;
    head.headers.clear();
    for (auto& f : fields) head.headers.add(std::move(f.first), std::move(f.second));
    fields.clear();
    char* eff = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
    // No status could be read from the status line, so libcurl's own value is used.
    if (head.status == 0) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<int>(code);
    }
    if (max_body != 0 && counts_body && check_length) {
      // A body announced longer than the limit is refused before any of it is read.
      curl_off_t length = -1;
      if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<uint64_t>(length) > max_body) {
        error = std::make_exception_ptr(body_limit_error(max_body));
        return false;
      }
    }
    // The pointer is null for request(), and for stream() the handler itself may be empty, so both
    // are tested before the call.
    if (on_head && *on_head) {
      try {
        if (!(*on_head)(head)) {
          cancelled = true;
          return false;
        }
      } catch (...) {
        error = std::current_exception();
        return false;
      }
    }
    return true;
  }

  // libcurl calls this once for each complete header line. Returning len goes on; returning 0
  // makes it stop with CURLE_WRITE_ERROR, and the reason is then in error or cancelled.
  static size_t header_cb(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      // A new response (an interim one, a redirect, or the final one).
      t->fields.clear();
      t->head.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && sp + 3 < line.size()) {
        int code = 0;
        bool ok = true;
        // Reads the three characters after the first space: in "HTTP/1.1 200 OK" the space is at
        // 8, so indexes 9 to 11 give 200. If one is not a digit the status stays 0.
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') ok = false;
          code = code * 10 + (line[i] - '0');
        }
        if (ok) t->head.status = code;
      }
      return len;
    }
    std::string_view trimmed = trim_ows(line);
    // A blank line ends a head. Here it is decided whether the response is interim, a redirect to
    // follow, or the final one.
    if (trimmed.empty()) {
      const int st = t->head.status;
      if (st >= 100 && st <= 199) return len;  // interim response; the real one follows
      // Mirrors libcurl's own decision to follow. When the allowed number is used up the response
      // is treated as final and its head delivered, even though libcurl then ends with a
      // too-many-redirects error.
      if (t->follow && is_followed_redirect(st) && t->has_location() && t->redirects < t->max_redirects) {
        if (std::optional<HttpError> refusal = t->refused_redirect()) {
          t->error = std::make_exception_ptr(std::move(*refusal));
          // Stopping here, before libcurl acts on the Location, means that the refused target is
          // never contacted.
          return 0;
        }
        ++t->redirects;
        return len;
      }
      t->head_done = true;
      return t->deliver_head() ? len : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
      // An obsolete folded continuation of the previous field.
      t->fields.back().second += ' ';
      t->fields.back().second += trimmed;
      return len;
    }
    // Splits at the first colon only, so a value such as "a:80" stays whole. A line without a
    // colon is dropped and the transfer continues.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->fields.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                             std::string(trim_ows(line.substr(colon + 1))));
    return len;
  }

  // Receives body data. The order matters: the body of a followed redirect is discarded, then the
  // head is delivered, so that on_head runs before the first chunk, and the stop request and the
  // limit are checked before the data is passed on.
  static size_t write_cb(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (!t->head_done) {
      // Claims the data without storing it; a shorter count would abort the transfer before the
      // redirect is followed.
      if (t->follow && is_followed_redirect(t->head.status) && t->has_location()) return len;
      t->head_done = true;
    }
    if (!t->deliver_head()) return 0;
    if (t->stop.stop_requested()) {
      t->cancelled = true;
      return 0;
    }
    if (!t->within_limit(len)) return 0;
    std::string_view chunk(buf, len);
    if (t->body) {
      t->body->append(chunk);
    } else if (t->on_chunk && *t->on_chunk) {
      try {
        if (!(*t->on_chunk)(chunk)) {
          t->cancelled = true;
          return 0;
        }
      } catch (...) {
        t->error = std::current_exception();
        return 0;
      }
    }
    // Counted only after the data was taken, so a chunk that the handler refused is not included.
    t->bytes += len;
    return len;
  }

  // libcurl calls this also while no data arrives, so a stop request ends a stalled transfer too.
  // A non-zero result aborts with CURLE_ABORTED_BY_CALLBACK.
  static int progress_cb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->stop.stop_requested()) {
      t->cancelled = true;
      return 1;
    }
    return 0;
  }
};

// A request body read from a file while it is sent; libcurl seeks back to the start to send it again.
struct FileBodySource {
  int fd = -1;
  uint64_t length = 0;
  uint64_t pos = 0;
  int read_errno = 0;
  bool ended_early = false;

  ~FileBodySource() {
    if (fd >= 0) ::close(fd);
  }

  static size_t read_cb(char* buf, size_t size, size_t n, void* ud) {
    auto* s = static_cast<FileBodySource*>(ud);
    // No more than the announced length is sent, even if the file has grown since; 0 tells libcurl
    // that the body is complete.
    const uint64_t left = s->length - s->pos;
    if (left == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
    ssize_t got;
    do {
      got = ::pread(s->fd, buf, want, static_cast<off_t>(s->pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      s->read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
    // End of file before the announced length. Returning 0 would look like a normal end, so the
    // transfer is aborted and failure() gives the reason.
    if (got == 0) {
      s->ended_early = true;
      return CURL_READFUNC_ABORT;
    }
    s->pos += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  // Only absolute positions from 0 to length are accepted. A seek to length itself is valid, and
  // the next read then returns 0.
  static int seek_cb(void* ud, curl_off_t offset, int origin) {
    auto* s = static_cast<FileBodySource*>(ud);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > s->length)
      return CURL_SEEKFUNC_FAIL;
    s->pos = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Why the body could not be sent, when it was the file's fault.
  std::optional<std::string> failure() const {
    if (read_errno != 0)
      return "the request body could not be read: " + std::string(std::strerror(read_errno));
    if (ended_early) return std::string("the request body file is shorter than its length");
    return std::nullopt;
  }
};

// A CR or LF in a value would start a new header line, and a NUL would cut the line off when it is
// handed to libcurl as a C string.
void check_header(const std::string& name, const std::string& value, const std::string& url) {
  if (!is_token(name)) throw HttpError(HttpErrorKind::Builder, url, {"invalid HTTP header name"});
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      throw HttpError(HttpErrorKind::Builder, url, {"invalid HTTP header value"});
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace

// Proxy and default headers are checked here, so a bad configuration fails at construction and not
// at the first request. If a step throws, impl_ is already owned and frees what was made.
HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = std::move(options);
  if (impl_->opts.proxy) impl_->proxy = normalise_proxy(*impl_->opts.proxy);
  for (const auto& [k, v] : impl_->opts.default_headers) check_header(k, v, "");
  impl_->share = curl_share_init();
  if (!impl_->share) throw HttpError(HttpErrorKind::Builder, "", {"could not create the shared cache"});
  // The lock callbacks are in place before data is shared, as handles on different threads will
  // use the cache at the same time.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Only name lookups and TLS sessions are shared; open connections stay with their own easy
  // handle.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;
// Impl does not change its address in a move, so the pointer given to the lock callbacks stays
// valid. A moved-from client has no impl_ and may only be assigned to or destroyed.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpClientOptions& HttpClient::options() const {
  return impl_->opts;
}

// Runs one transfer and blocks until it ends. Give either body or on_chunk; body takes precedence.
// Checks that need no network come first, and a handle is borrowed only after they have passed.
// Cancellation returns normally with cancelled set, while other failures throw.
Outcome HttpClient::Impl::perform(const HttpRequest& req, std::string* body, const HttpChunkHandler* on_chunk,
                                  const HttpHeadHandler* on_head) {
  Impl& impl = *this;
  const auto& opts = impl.opts;
  const std::string url = build_request_url(req.url, req.query, req.path_as_is);
  if (!is_token(req.method)) throw HttpError(HttpErrorKind::Builder, url, {"invalid HTTP method"});
  const bool loopback = loopback_only();
  if (loopback) {
    check_loopback_url(url, "host");
    if (!impl.proxy.empty()) check_loopback_url(impl.proxy, "proxy host");
  }

  // Header fields: the client's defaults, then the request's, replacing those of the same name.
  HttpHeaders fields = opts.default_headers;
  // A separate pass, so that a name repeated in the request keeps its several values. Removing and
  // adding in one loop would leave only the last.
  for (const auto& [k, v] : req.headers) fields.remove(k);
  for (const auto& [k, v] : req.headers) {
    check_header(k, v, url);
    fields.add(k, v);
  }
  if (req.range) {
    // For start 100 and end 199 this gives "bytes=100-199"; without an end it is "bytes=100-", the
    // rest from there on.
    std::string r = "bytes=" + std::to_string(req.range->start) + "-";
    if (req.range->end) r += std::to_string(*req.range->end);
    fields.set("Range", r);
  }
  const bool is_head = req.method == "HEAD";
  // Only a GET with an empty body and no file goes without a body. A DELETE or POST with an empty
  // body counts as sending one, of length zero.
  const bool sends_body = !is_head && (req.body_file || !(req.method == "GET" && req.body.empty()));
  CurlList list;
  // In libcurl's notation "Name;" sends a field with an empty value, whereas "Name:" removes the
  // field, so an empty value needs the semicolon.
  for (const auto& [k, v] : fields) list.add(v.empty() ? k + ";" : k + ": " + v);
  if (sends_body && !fields.contains("Content-Type")) list.add("Content-Type:");  // no form type by default
  // Stops libcurl from adding "Expect: 100-continue" by itself, which could hold a larger body
  // back until the server answers.
  if (!fields.contains("Expect")) list.add("Expect:");

  Outcome out;
  if (req.stop.stop_requested()) {
    out.cancelled = true;
    return out;
  }

  FileBodySource file_body;
  if (req.body_file && !is_head) {
    file_body.fd = ::open(req.body_file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_body.fd < 0)
      throw HttpError(HttpErrorKind::Builder, url,
                      {"the request body could not be opened: " + std::string(std::strerror(errno))});
    file_body.length = req.body_file->length;
  }

  CURL* h = impl.acquire();
  // Gives the handle back on each way out, including exceptions. It is declared after the header
  // list and the file source, so the handle is returned before those are destroyed.
  struct Lease {
    Impl& impl;
    CURL* h;
    ~Lease() { impl.release(h); }
  } lease{impl, h};

  Transfer t;
  t.h = h;
  t.on_chunk = on_chunk;
  t.on_head = on_head;
  t.body = body;
  t.stop = req.stop;
  t.follow = opts.follow_redirects;
  t.max_redirects = opts.max_redirects;
  t.same_origin_only = opts.same_origin_redirects_only;
  t.url = url;
  {
    UrlHandle u;
    if (u.u && curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
      t.origin = origin_of(u);
  }
  t.max_body = opts.max_body_bytes;
  t.counts_body = !is_head;
  // With decoding on, the announced length is that of the encoded body; the decoded bytes are counted.
  t.check_length = !opts.accept_compressed;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl parses the URL once more, so the flag used in build_request_url has to be repeated or
  // the dot segments would be folded now.
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never from https down to http (the header callback refuses it first, naming the target).
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t.origin.starts_with("https:") ? "https" : "http,https");
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
  // The proxy is exactly the configured one: "" switches off every proxy, including the environment's,
  // and an empty no-proxy list keeps no_proxy from exempting any host.
  curl_easy_setopt(h, CURLOPT_PROXY, impl.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Without this the proxy's reply to CONNECT would reach header_cb and be taken for the server's
  // final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, loopback ? &open_loopback_socket : nullptr);
  // Must agree with the follow and max_redirects set in t, because header_cb predicts from those
  // what libcurl will do next.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  const auto total = req.timeout.value_or(opts.timeout);
  // The request's timeout replaces the client's. For libcurl 0 means no limit, and negative values
  // are raised to that.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, total.count())));
  if (opts.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, opts.low_speed_time.count() > 0 ? opts.low_speed_limit : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.low_speed_time.count()));
  if (!opts.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
  // An empty string offers the encodings that libcurl was built with and has it decode the body
  // before write_cb sees it.
  if (opts.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A token that can never be stopped saves the callback altogether.
  if (req.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (file_body.fd >= 0) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &FileBodySource::read_cb);
    curl_easy_setopt(h, CURLOPT_READDATA, &file_body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &FileBodySource::seek_cb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &file_body);
    const auto length = static_cast<curl_off_t>(file_body.length);
    // No POSTFIELDS is set here, so libcurl takes the body from read_cb. The size is given up
    // front and lets it send a Content-Length.
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
      // An upload is sent as PUT by default; another method only replaces the word in the request
      // line.
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else {
    if (req.method == "POST")
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy, so req.body must
    // stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  // Options that point into this frame must not outlive it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);

  // A stored error goes before libcurl's code, which would only say that a callback stopped the
  // transfer.
  if (t.error) std::rethrow_exception(t.error);
  if (rc == CURLE_OK) {
    // Covers a transfer that succeeded without either callback handing the head on. on_head runs
    // now and may throw or cancel, hence the second test of the error.
    if (!t.head_delivered) t.deliver_head();
    if (t.error) std::rethrow_exception(t.error);
    out.head = std::move(t.head);
    out.cancelled = t.cancelled;
    out.bytes = t.bytes;
    return out;
  }
  // Both codes are the result of a callback's stop: a write error from header_cb or write_cb, an
  // abort from progress_cb. Another code means a real failure, which is reported even if a stop
  // was asked for.
  if (t.cancelled && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) {
    // A head that was not delivered may be half read, so an empty one is returned in its place.
    out.head = t.head_delivered ? std::move(t.head) : HttpResponseHead{};
    out.cancelled = true;
    out.bytes = t.bytes;
    return out;
  }

  HttpError e;
  e.curl_code = static_cast<int>(rc);
  char* eff = nullptr;
  e.url = (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff && *eff) ? eff : url;
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  e.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  e.connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
  const bool via_proxy = !impl.proxy.empty();
  // The code alone does not always tell whether the proxy was at fault. With a proxy set and no
  // final head yet, a failed connection or a message that mentions the proxy or its tunnel is
  // counted as a proxy error as well.
  e.proxy = rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY ||
            (via_proxy && !t.head_done &&
             (rc == CURLE_COULDNT_CONNECT || contains_ci(detail, "proxy") ||
              contains_ci(detail, "CONNECT tunnel")));
  // After a redirect was accepted, a bad scheme or malformed URL before the next head belongs to
  // the redirect target and not to the request.
  if (rc == CURLE_TOO_MANY_REDIRECTS ||
      (t.redirects > 0 && !t.head_done && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)))
    e.kind = HttpErrorKind::Redirect;
  else if (t.head_done)
    e.kind = HttpErrorKind::Decode;
  else
    e.kind = HttpErrorKind::Request;

  std::string category;
  // A failed file read aborts with the same code as a callback's stop; cancellation has already
  // returned above, so the file's own reason can be reported.
  if (auto body_failure = file_body.failure(); body_failure && rc == CURLE_ABORTED_BY_CALLBACK) {
    e.kind = HttpErrorKind::Request;
    category = *body_failure;
  } else if (e.proxy)
    category = "proxy error";
  else if (e.timeout)
    category = "operation timed out";
  else if (e.connect)
    category = "connection failed";
  else
    category = curl_easy_strerror(rc);
  e.causes.push_back(category);
  // libcurl's detailed message is added only if it says more than the category.
  if (!detail.empty() && detail != category) e.causes.push_back(detail);
  throw e;
}

// Collects the whole body in memory. As a plain response cannot express a cancelled transfer,
// cancellation becomes an exception and the partial body is dropped.
HttpResponse HttpClient::request(const HttpRequest& req) const {
  HttpResponse res;
  Outcome o = impl_->perform(req, &res.body, nullptr, nullptr);
  if (o.cancelled) {
    std::string url;
    try {
      url = build_request_url(req.url, req.query);
    } catch (const HttpError&) {
    }
    throw HttpError(HttpErrorKind::Request, url, {"request cancelled"});
  }
  // Assigns only the base part, the head; the body that perform wrote straight into res is kept.
  static_cast<HttpResponseHead&>(res) = std::move(o.head);
  return res;
}

// Passes the body on in chunks and stores none of it. A handler that returns false, or a stop
// request, gives a normal result with cancelled set, while an exception from a handler reaches the
// caller.
HttpStreamResult HttpClient::stream(const HttpRequest& req, const HttpChunkHandler& on_chunk,
                                    const HttpHeadHandler& on_head) const {
  Outcome o = impl_->perform(req, nullptr, &on_chunk, &on_head);
  HttpStreamResult r;
  r.head = std::move(o.head);
  r.cancelled = o.cancelled;
  r.body_bytes = o.bytes;
  return r;
}

}  // namespace corvane
