/*
 * Runs each backup operation on S3 as a short chain: settings, an S3Client made for that one call,
 * the request, and an S3Failure turned into an S3_ERROR. The connection test takes its settings
 * from the caller; the others load the stored ones. A new backup is archived first, then numbered
 * from a listing of its day's keys, then uploaded. A restore puts the download in a temporary file
 * and hands that to restore_backup_file.
 */
#include "services/backup/s3_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "services/backup/backup_archive.hpp"
#include "services/backup/s3_client.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/rfc3339.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

AppError s3_error(std::string_view what, const S3Failure& f) {
  return AppError("S3_ERROR", std::string(what) + ": " + f.what());
}

// The view points into `key`, which must outlive it. A key without "/" is returned whole;
// "team/x.bak" gives "x.bak".
std::string_view name_part(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

std::string test_s3_connection(const S3BackupConfig& config, S3ClientOptions options) {
  try {
    // An empty listing passes too: the keys are dropped, but the reply must still parse as a
    // listing.
    S3Client(config, std::move(options)).list_objects(s3_key_prefix(config.prefix), 1);
  } catch (const S3Failure& f) {
    throw s3_error("S3 connection test failed", f);
  }
  return "S3 连接成功";
}

std::vector<BackupEntry> list_s3_backups(S3ClientOptions options) {
  BackupConfig config = load_backup_config();
  std::vector<S3Object> objects;
  try {
    objects = S3Client(config.s3, std::move(options)).list_objects(config.s3.prefix, 1000);
  } catch (const S3Failure& f) {
    throw s3_error("S3 list failed", f);
  }
  std::vector<BackupEntry> out;
  for (const S3Object& o : objects) {
    std::string_view name = name_part(o.key);
    if (!name.ends_with(".bak") && !name.ends_with(".zip")) continue;
    std::string created;
    // Rewritten in one format so that the sort below can compare text. A time that does not parse
    // stays empty and so sorts last.
    if (auto t = parse_rfc3339(o.last_modified)) created = format_rfc3339_z(*t);
    out.push_back(BackupEntry{o.key, o.size.value_or(0), created, "s3"});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.created_at > b.created_at; });
  return out;
}

void delete_s3_backup(std::string_view key, S3ClientOptions options) {
  BackupConfig config = load_backup_config();
  try {
    S3Client(config.s3, std::move(options)).delete_object(key);
  } catch (const S3Failure& f) {
    throw s3_error("S3 delete failed", f);
  }
}

BackupEntry run_s3_backup(std::string_view password, S3ClientOptions options, BuildOptions build,
                          const rt::Clock& clock) {
  // One at a time: two backups of one date would otherwise choose the same key.
  auto operation = lock_backup_operations();
  BackupConfig config = load_backup_config();
  if (!config.s3.enabled) throw AppError("NOT_CONFIGURED", "S3 backup is not enabled");
  if (config.s3.bucket.empty()) throw AppError("NOT_CONFIGURED", "S3 bucket is not configured");
  fs::path app_dir = app_data_dir();
  WorkDir upload("corvane_s3_backup_");
  BuiltBackup built = build_backup_archive(app_dir, "corvane_s3_backup_", password, upload.path(), build);
  const std::string date = backup_date_text(clock.now_secs());
  S3Client client(config.s3, std::move(options));
  std::vector<S3Object> objects;
  try {
    objects = client.list_objects(s3_key_prefix(config.s3.prefix) + date, 1000);
  } catch (const S3Failure& f) {
    throw s3_error("S3 list failed", f);
  }
  // The highest number of the day counts, not how many there are: with _1 and _3 left the new
  // backup is _4, so no listed key is overwritten.
  uint64_t largest = 0;
  for (const S3Object& o : objects)
    if (auto n = backup_number_of(name_part(o.key), date)) largest = std::max(largest, *n);
  if (largest >= 0xFFFFFFFFull) throw io_error_text("backup number out of range");
  const std::string key = s3_object_key(config.s3.prefix, date + "_" + std::to_string(largest + 1) + ".bak");
  try {
    client.put_object(key, built.file, built.size, built.sha256);
  } catch (const S3Failure& f) {
    throw s3_error("S3 upload failed", f);
  }
  // Only this field changes: settings saved meanwhile stay.
  const std::string done_at = format_rfc3339(UtcTime::from_unix_ms(clock.now_ms()));
  // Reached only after the upload succeeded, so a failed upload leaves the last backup time alone.
  update_backup_config([&](BackupConfig& c) { c.schedule.last_backup_at = done_at; });
  return BackupEntry{key, built.size, format_rfc3339(UtcTime::from_unix_ms(clock.now_ms())), "s3"};
}

void download_s3_backup(std::string_view key, int fd, S3ClientOptions options) {
  BackupConfig config = load_backup_config();
  try {
    S3Client(config.s3, std::move(options)).get_object(key, [&](std::string_view chunk) {
      write_all(fd, chunk);
    });
  } catch (const S3Failure& f) {
    // Matched by text, as the kind is the whole message. By then `fd` may already hold the start
    // of the object.
    if (std::string_view(f.what()) == kS3StreamingError)
      throw AppError("S3_ERROR", "S3 read failed: streaming error");
    throw s3_error("S3 download failed", f);
  }
}

void restore_s3_backup(std::string_view key, std::string_view password, S3ClientOptions options) {
  const fs::path file = fs::temp_directory_path() / ("corvane_s3_restore_" + uuid_v4() + ".zip");
  // O_EXCL refuses a name that exists, and mode 0600 keeps the backup from other users.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw io_error(std::error_code(errno, std::system_category()));
  // Removed on every path from here on.
  struct Cleanup {
    const fs::path& path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{file, fd};
  download_s3_backup(key, fd, std::move(options));
  // Closed before the restore because close can be the first call to report a failed write.
  // Cleanup does not repeat a failed close: the number may already belong to another file.
  if (::close(fd) != 0) {
    cleanup.fd = -1;
    throw io_error(std::error_code(errno, std::system_category()));
  }
  cleanup.fd = -1;
  restore_backup_file(file, password);
}

}  // namespace corvane
