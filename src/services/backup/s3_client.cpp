/*
 * Builds the exact strings an S3 request is addressed and signed with: object keys, encoded paths,
 * canonical queries and the Authorization value. sign_s3_request hashes a canonical request, whose
 * query it encodes itself, and signs that hash with a key derived from the secret. Nothing is sent
 * here, so the caller must send the same path, query and header values it passed in, or the server
 * computes another signature.
 */
#include "services/backup/s3_client.hpp"

#include <algorithm>
#include <cctype>

#include "utils/crypto.hpp"

namespace corvane {

std::string s3_key_prefix(std::string_view prefix) {
  std::string out(prefix);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string s3_object_key(std::string_view prefix, std::string_view file_name) {
  return s3_key_prefix(prefix) + std::string(file_name);
}

std::string s3_encode_path(std::string_view key) {
  std::string out = "/";
  size_t start = 0;
  for (;;) {
    // Each component is encoded by itself so that "/" survives: "team/x y" gives "/team/x%20y",
    // and a key that starts with "/" gives a path starting with "//".
    size_t slash = key.find('/', start);
    out += url_encode_component(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string s3_canonical_query(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = url_encode_component(k);
    v = url_encode_component(v);
  }
  // Sorted after encoding, because the signature orders encoded names: "é" becomes "%C3%A9" and
  // comes before "a", though its raw bytes come after.
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so trailing ones
      // vanish: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

SigV4Signature sign_s3_request(const SigV4Request& request, std::string_view access_key,
                               std::string_view secret_key, std::string_view region,
                               std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), canonical_value(value));
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Fields of one name are joined with commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // The newline that ended the field becomes the comma, so values 1 and 2 of one name give
      // "name:1,2", and the name is listed as signed once.
      canonical_headers.back() = ',';
      canonical_headers += headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += headers[i].first;
  }
  // The header block already ends in a newline, so the one added after it makes the empty line the
  // format requires.
  const std::string canonical_request = request.method + "\n" + request.path + "\n" +
                                        s3_canonical_query(request.query) + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + request.payload_sha256;
  const std::string date(amz_date.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                                     crypto::sha256_hex(canonical_request);
  // Each step is keyed with the raw bytes of the one before; only the final signature is hex. The
  // date, region and service must equal those in `scope`.
  std::string key = crypto::hmac_sha256("AWS4" + std::string(secret_key), date);
  key = crypto::hmac_sha256(key, region);
  key = crypto::hmac_sha256(key, "s3");
  key = crypto::hmac_sha256(key, "aws4_request");
  SigV4Signature out;
  out.signature = crypto::hmac_sha256_hex(key, string_to_sign);
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
  return out;
}

}  // namespace corvane
