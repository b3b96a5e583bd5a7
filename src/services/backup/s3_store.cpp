/*
 * Sends signed S3 requests and reads their answers. The request methods of S3Client turn a key
 * into a host and URL with target_of, then pass them to send_signed, which signs and sends until
 * an attempt succeeds, fails for good or is the last allowed. Listings are then parsed from XML,
 * downloads stream into the caller's sink, and uploads read a file. A failed request leaves as an
 * S3Failure with one of the kind texts.
 */
#include "services/backup/s3_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>

#include "services/backup/s3_client.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/rfc3339.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The kind is the exception's whole text, and download_s3_backup compares it, so details must not
// be added here.
[[noreturn]] void fail(std::string_view kind) {
  throw S3Failure(std::string(kind));
}

bool is_ip_host(std::string_view host) {
  if (host.starts_with("[")) return true;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

// A name that can stand as the first label of a host name.
bool is_dns_label_bucket(std::string_view bucket) {
  // 3 to 63 characters and no dots: a dot would add a label to the host name, which a wildcard TLS
  // certificate does not cover.
  static const std::regex kLabel("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$");
  return std::regex_match(bucket.begin(), bucket.end(), kLabel);
}

// The region becomes part of the default host name and of the signed scope, whose parts are split
// by "/", so other characters are refused.
bool is_usable_region(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string amz_date_of(int64_t unix_secs) {
  // Rounds down for times before 1970 too, so the second of the day is never negative: -1 gives
  // day -1 and second 86399, which is 23:59:59.
  int64_t days = unix_secs >= 0 ? unix_secs / 86400 : (unix_secs - 86399) / 86400;
  int64_t sod = unix_secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  return buf;
}

std::string text_of(xmlNode* node) {
  xmlChar* c = xmlNodeGetContent(node);
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

bool named(xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

// The objects of a ListObjectsV2 answer, read by local names (stores differ in their namespace).
std::vector<S3Object> parse_list(const std::string& body) {
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "list.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) fail(kS3ResponseError);
  struct Free {
    xmlDoc* d;
    ~Free() { xmlFreeDoc(d); }
  } guard{doc};
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !named(root, "ListBucketResult")) fail(kS3ResponseError);
  std::vector<S3Object> out;
  for (xmlNode* n = root->children; n; n = n->next) {
    if (!named(n, "Contents")) continue;
    S3Object o;
    for (xmlNode* f = n->children; f; f = f->next) {
      if (named(f, "Key")) {
        o.key = text_of(f);
      } else if (named(f, "Size")) {
        std::string s = text_of(f);
        try {
          size_t used = 0;
          // Text with no number, or one too large, throws and fails the whole listing. With "12x"
          // `used` is 2 of 3 characters and the size stays unset, which list_s3_backups shows as
          // 0.
          unsigned long long v = std::stoull(s, &used);
          if (used == s.size()) o.size = v;
        } catch (...) {
          fail(kS3ResponseError);
        }
      } else if (named(f, "LastModified")) {
        o.last_modified = text_of(f);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

S3Client::S3Client(const S3BackupConfig& config, S3ClientOptions options)
    : config_(config), options_(std::move(options)), http_([&] {
        // Reads options_, so http_ must be declared after it. The time limit is on stalling, not
        // on the whole transfer, as a large backup may take long. Redirects are off because the
        // signature covers the host and path.
        HttpClientOptions o;
        o.connect_timeout = options_.connect_timeout;
        o.low_speed_limit = 1;
        o.low_speed_time = options_.stall_timeout;
        o.follow_redirects = false;
        return o;
      }()) {}

namespace {

// A key that can only mean one object of the bucket: not empty, not ending in "/" (the bucket itself or a
// folder), and without "." or ".." components, which a server or a proxy on the way may resolve to
// another object or another bucket.
bool is_object_key(std::string_view key) {
  if (key.empty() || key.ends_with('/')) return false;
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = std::min(key.find('/', start), key.size());
    std::string_view part = key.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Puts the bucket in the host name when it can stand there, else first in the path. With endpoint
// host "h:9000", endpoint path "/s3/" and key "a b", bucket "logs" gives host "logs.h:9000" and
// path "/s3/a%20b"; bucket "My.Logs" gives "h:9000" and "/s3/My.Logs/a%20b". The URL has a path in
// each case, even for the bucket itself, which send_signed relies on.
S3Client::Target S3Client::target_of(std::string_view key, bool bucket_root) const {
  if (config_.bucket.empty() || !is_usable_region(config_.region)) fail(kS3ConstructFailure);
  if (!bucket_root && !is_object_key(key)) fail(kS3ConstructFailure);
  std::string scheme = "https";
  std::string authority = "s3." + config_.region + ".amazonaws.com";
  std::string base;
  if (!config_.endpoint.empty()) {
    try {
      (void)build_request_url(config_.endpoint);
    } catch (const HttpError&) {
      fail(kS3ConstructFailure);
    }
    std::string_view e = config_.endpoint;
    size_t colon = e.find("://");
    if (colon == std::string_view::npos) fail(kS3ConstructFailure);
    scheme = std::string(e.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    e.remove_prefix(colon + 3);
    size_t slash = e.find_first_of("/?#");
    authority = std::string(e.substr(0, slash));
    if (slash != std::string_view::npos && e[slash] == '/') {
      std::string_view rest = e.substr(slash);
      // Query and fragment are dropped, and final slashes go because what is appended starts with
      // its own "/".
      rest = rest.substr(0, rest.find_first_of("?#"));
      while (rest.ends_with("/")) rest.remove_suffix(1);
      base = std::string(rest);
    }
    if (authority.empty() || authority.find('@') != std::string::npos) fail(kS3ConstructFailure);
  }
  std::string host_only = authority;
  // The port is cut for the address test only; the Host header keeps it. Bracketed hosts hold
  // colons of their own and stay whole.
  if (!host_only.starts_with("[")) host_only = host_only.substr(0, host_only.rfind(':'));
  const bool path_style = is_ip_host(host_only) || !is_dns_label_bucket(config_.bucket);
  Target t;
  if (path_style) {
    t.host = authority;
    std::string path = base + "/" + url_encode_component(config_.bucket);
    if (!bucket_root) path += s3_encode_path(key);
    t.url = scheme + "://" + authority + path;
  } else {
    t.host = config_.bucket + "." + authority;
    t.url = scheme + "://" + t.host + base + (bucket_root ? std::string("/") : s3_encode_path(key));
  }
  return t;
}

namespace {

struct Sent {
  HttpResponseHead head;
  std::string body;
};

// What a request sends: nothing, or a file read as it goes out.
struct Payload {
  std::optional<HttpFileBody> file;
  std::string sha256;  // hex, of the file's first `length` bytes

  static Payload none() { return Payload{std::nullopt, std::string(kEmptyPayloadSha256)}; }
};

}  // namespace

// Sends one signed request, retrying 5xx, throttling and failed connections.
static Sent send_signed(const HttpClient& http, const S3BackupConfig& config, const S3ClientOptions& options,
                        const S3Client::Target& target, const std::string& method,
                        const std::vector<std::pair<std::string, std::string>>& query, const Payload& payload,
                        const std::function<void(std::string_view)>* sink) {
  const rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  rt::Sleeper& sleeper = options.sleeper ? *options.sleeper : rt::real_sleeper();
  const std::string& payload_hash = payload.sha256;
  // Cut from the final URL so that the signed path is the sent one. The search starts after "://";
  // without a "/" there substr would throw.
  std::string path = target.url.substr(target.url.find('/', target.url.find("://") + 3));
  std::string canonical_query = s3_canonical_query(query);
  for (int attempt = 1;; ++attempt) {
    // Signed anew for each attempt: S3 refuses a request whose time is too far from its own.
    const std::string amz_date = amz_date_of(clock.now_secs());
    SigV4Request sig;
    sig.method = method;
    sig.path = path;
    sig.query = query;
    sig.headers = {{"host", target.host}, {"x-amz-date", amz_date}, {"x-amz-content-sha256", payload_hash}};
    sig.payload_sha256 = payload_hash;
    SigV4Signature s = sign_s3_request(sig, config.access_key, config.secret_key, config.region, amz_date);
    HttpRequest req;
    req.method = method;
    req.url = target.url + (canonical_query.empty() ? "" : "?" + canonical_query);
    req.path_as_is = true;         // keys may hold "//", "." or ".."; the path goes out as it was signed
    req.body_file = payload.file;  // each attempt reads the file again from its start
    req.headers.set("Host", target.host);
    req.headers.set("x-amz-date", amz_date);
    req.headers.set("x-amz-content-sha256", payload_hash);
    req.headers.set("Authorization", s.authorization);
    bool retry = false;
    Sent out;
    try {
      if (sink) {
        bool ok_status = true;
        HttpStreamResult r = http.stream(
            req,
            [&](std::string_view chunk) {
              // Only a good reply reaches the sink. An error's text is collected for the
              // throttling test below, so a retry does not leave it in the caller's output.
              if (ok_status)
                (*sink)(chunk);
              else
                out.body.append(chunk);
              return true;
            },
            [&](const HttpResponseHead& head) {
              ok_status = head.ok();
              return true;
            });
        out.head = std::move(r.head);
      } else {
        HttpResponse r = http.request(req);
        out.head = r;
        out.body = std::move(r.body);
      }
    } catch (const HttpError& e) {
      if (e.is_builder()) fail(kS3ConstructFailure);
      // A body that breaks off: a download's stream failed; a reply that was to be read whole is unreadable.
      if (e.kind == HttpErrorKind::Decode && sink) fail(kS3StreamingError);
      // Tested before is_connect: a timeout is final, even one that came while connecting.
      if (e.is_timeout()) fail(kS3Timeout);
      if (e.kind == HttpErrorKind::Decode) fail(kS3ResponseError);
      // Of the failures that bring no reply, only a failed connection is tried again, when the
      // sink has had no data yet.
      if (!e.is_connect() || attempt >= options.max_attempts) fail(kS3Dispatch);
      retry = true;
    }
    if (!retry) {
      const int st = out.head.status;
      const bool throttled =
          st == 429 || (st == 400 && (out.body.find("<Code>Throttling") != std::string::npos ||
                                      out.body.find("<Code>SlowDown") != std::string::npos));
      // max_attempts counts the first try: with 3, a third 503 falls through and becomes a service
      // error.
      if ((st >= 500 || throttled) && attempt < options.max_attempts) {
        retry = true;
      } else {
        if (!out.head.ok()) fail(kS3ServiceError);
        return out;
      }
    }
    // Waits 100 ms after the first attempt, then 200, then 400. When sleep_for returns false, no
    // further attempt is made.
    if (!sleeper.sleep_for(std::chrono::milliseconds(100 << (attempt - 1)), {})) fail(kS3Dispatch);
  }
}

std::vector<S3Object> S3Client::list_objects(std::string_view prefix, int max_keys) const {
  // The bucket itself is addressed and one page is asked for, with no continuation token, so keys
  // past `max_keys` are not returned.
  Target t = target_of("", true);
  Sent r = send_signed(
      http_, config_, options_, t, "GET",
      {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", std::string(prefix)}},
      Payload::none(), nullptr);
  return parse_list(r.body);
}

// `size` and `sha256_hex` must describe the file as it is when sent: the hash is signed, and S3
// rejects a body that does not match it.
void S3Client::put_object(std::string_view key, const fs::path& file, uint64_t size,
                          std::string_view sha256_hex) const {
  Target t = target_of(key);
  Payload payload{HttpFileBody{file, size}, std::string(sha256_hex)};
  send_signed(http_, config_, options_, t, "PUT", {}, payload, nullptr);
}

void S3Client::put_object(std::string_view key, const fs::path& file) const {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw io_error(std::error_code(errno, std::system_category()));
  crypto::Sha256 hash;
  uint64_t size = 0;
  std::vector<char> buf(1 << 20);
  // Read in pieces of up to 1 MiB until nothing comes, then read again when sent, so the file must
  // not change in between.
  while (std::size_t n = read_up_to(in.get(), buf.data(), buf.size())) {
    hash.update(std::string_view(buf.data(), n));
    size += n;
  }
  put_object(key, file, size, crypto::hex_encode(hash.finish()));
}

// When this throws, the sink may already have had part of the object, which the caller must
// discard.
void S3Client::get_object(std::string_view key, const std::function<void(std::string_view)>& sink) const {
  Target t = target_of(key);
  send_signed(http_, config_, options_, t, "GET", {}, Payload::none(), &sink);
}

// S3 also reports success for a key that does not exist.
void S3Client::delete_object(std::string_view key) const {
  Target t = target_of(key);
  send_signed(http_, config_, options_, t, "DELETE", {}, Payload::none(), nullptr);
}

S3Client build_s3_client(const S3BackupConfig& config) {
  return S3Client(config);
}

}  // namespace corvane
