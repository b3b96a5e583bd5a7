#pragma once
// Object-store requests: AWS Signature Version 4 for S3 and the object keys of backups.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/http_client.hpp"

namespace corvane {

// The key prefix of uploads: `prefix` with a final "/" ("team" -> "team/", "" -> "/").
std::string s3_key_prefix(std::string_view prefix);
// The object key of a backup file name under the stored prefix.
std::string s3_object_key(std::string_view prefix, std::string_view file_name);

// The SHA-256 of an empty payload, in hex.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The path of an object URL: every byte of `key` but the unreserved ones and "/" as %XX, after a "/".
// Nothing is normalised: "a//b", "." and ".." stay as they are.
std::string s3_encode_path(std::string_view key);
// The query in canonical form: pairs sorted by key, then value, each encoded by RFC 3986.
std::string s3_canonical_query(std::vector<std::pair<std::string, std::string>> query);

struct SigV4Request {
  std::string method;                                      // "GET"
  std::string path;                                        // encoded, as sent ("/test.txt")
  std::vector<std::pair<std::string, std::string>> query;  // raw pairs
  std::vector<std::pair<std::string, std::string>>
      headers;                 // signed: host, x-amz-date, x-amz-content-sha256, …
  std::string payload_sha256;  // hex, as in x-amz-content-sha256
};

struct SigV4Signature {
  std::string signature;      // 64 hex digits
  std::string authorization;  // the Authorization header value
};

// Signs for the service "s3". `amz_date` is the request time as "YYYYMMDDTHHMMSSZ".
SigV4Signature sign_s3_request(const SigV4Request& request, std::string_view access_key,
                               std::string_view secret_key, std::string_view region,
                               std::string_view amz_date);

}  // namespace corvane
