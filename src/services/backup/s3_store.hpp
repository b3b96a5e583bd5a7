#pragma once
// The object-store client of the backups: ListObjectsV2, PutObject, GetObject and DeleteObject of one
// bucket, signed with AWS Signature Version 4 over the HTTP client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/backup_config.hpp"
#include "utils/http_client.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// A failed request; `what()` is the kind's text: "failed to construct request", "request has timed out",
// "dispatch failure", "service error", "response error", or "streaming error" for a download body that
// broke off.
class S3Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kS3ConstructFailure = "failed to construct request";
inline constexpr std::string_view kS3Timeout = "request has timed out";
inline constexpr std::string_view kS3Dispatch = "dispatch failure";
inline constexpr std::string_view kS3ServiceError = "service error";
inline constexpr std::string_view kS3ResponseError = "response error";
inline constexpr std::string_view kS3StreamingError = "streaming error";

struct S3Object {
  std::string key;
  std::optional<uint64_t> size;
  std::string last_modified;  // as the store wrote it, "" when missing
};

struct S3ClientOptions {
  std::chrono::milliseconds connect_timeout{3100};
  std::chrono::seconds stall_timeout{20};  // no byte moved for this long
  int max_attempts = 3;
  std::shared_ptr<const rt::Clock> clock;  // signing time; the system clock when empty
  std::shared_ptr<rt::Sleeper> sleeper;    // back-off between attempts; real sleeps when empty
};

class S3Client {
 public:
  // Never fails: unusable settings show when a request is formed.
  explicit S3Client(const S3BackupConfig& config, S3ClientOptions options = {});

  std::vector<S3Object> list_objects(std::string_view prefix, int max_keys) const;
  // Uploads the first `size` bytes of the file, read as they are sent (no Content-Type); `sha256_hex` is
  // their SHA-256 (the signed payload hash).
  void put_object(std::string_view key, const std::filesystem::path& file, uint64_t size,
                  std::string_view sha256_hex) const;
  // The same for the whole file, hashed first.
  void put_object(std::string_view key, const std::filesystem::path& file) const;
  // Writes the object's body to `out` (opened for writing by the caller).
  void get_object(std::string_view key, const std::function<void(std::string_view)>& sink) const;
  void delete_object(std::string_view key) const;

  // The URL of a key (path style or virtual-hosted) and the Host field; S3Failure when not formable.
  struct Target {
    std::string url;
    std::string host;
  };
  Target target_of(std::string_view key, bool bucket_root = false) const;

 private:
  S3BackupConfig config_;
  S3ClientOptions options_;
  HttpClient http_;
};

S3Client build_s3_client(const S3BackupConfig& config);

}  // namespace corvane
