#pragma once
// The backup file: a zip of the app data folder (entries "app_data/...", XZ), encrypted as
//   salt (32) || nonce (12) || AES-256-GCM ciphertext of the zip || tag (16)
// with the key PBKDF2-HMAC-SHA256(password, salt, 100000 iterations, 32 bytes).
//
// Nothing of a whole archive is held in memory: the zip is written to a private work folder, encrypted
// as a stream into a hidden temporary file of the destination folder, which the caller renames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/runtime.hpp"
#include "utils/zip.hpp"

namespace corvane {

inline constexpr std::string_view kWrongPassword = "密码错误或备份文件已损坏";
inline constexpr std::size_t kBackupOverhead = 60;  // salt, nonce and tag

// Backups and restores (local, S3, scheduled) run one at a time: each holds this lock throughout.
std::unique_lock<std::mutex> lock_backup_operations();

// A private folder in the system temp folder, "{prefix}{uuid}", made exclusively with mode 0700 and
// removed with everything in it when the object ends (unless kept). It stays locked (flock) while the
// object lives; work folders of the backups and restores that nobody holds any more (their process was
// killed) are removed whenever a new one is made.
class WorkDir {
 public:
  explicit WorkDir(std::string_view prefix);
  // The same, made inside `parent` under the name `name`, without the clean-up of others.
  WorkDir(const std::filesystem::path& parent, std::string_view name);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The folder outlives the object (its lock ends).
  void keep() { keep_ = true; }

 private:
  void make_locked(std::filesystem::path p);
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool keep_ = false;
};

// Removes the work folders of the temp folder that nobody holds (as making a WorkDir does).
void remove_abandoned_work_folders();

// Walks `root` depth-first without following links and without sorting (each folder's contents in the
// order the file system lists them, a folder before its contents). `visit` gets every entry with whether
// it is a folder and its depth below `root` (0 for the root's own entries). A folder that cannot be
// opened or read to its end, or an entry that vanished, goes to `skipped` and the walk goes on.
using WalkVisit = std::function<void(const std::filesystem::path& path, bool folder, std::size_t depth)>;
using WalkSkipped = std::function<void(const std::filesystem::path& path, const std::error_code& error)>;
void walk_tree(const std::filesystem::path& root, const WalkVisit& visit, const WalkSkipped& skipped = {});

// Whether `path` lies at or below `prefix`, component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
bool is_excluded(const std::filesystem::path& path, const std::vector<std::filesystem::path>& exclusions);

// backup_config.json of the app data folder, and the local backup folder when it lies inside `root`,
// however the setting spells it (links, ".", "..", a trailing separator), spelled as `root` / its place.
std::vector<std::filesystem::path> backup_exclusions(const std::filesystem::path& root);
// `folder` as `root` joined with its place below `root`, when it is `root` or lies inside it once links,
// "." and ".." of both are resolved; nothing otherwise.
std::optional<std::filesystem::path> folder_inside(const std::filesystem::path& folder,
                                                   const std::filesystem::path& root);

// A path for messages: valid UTF-8 as it is, every other byte as "\xNN", so that names differing only
// in bytes that are not UTF-8 can be told apart.
std::string shown_path(std::string_view bytes);

// How long a backup waits for a database that another connection holds locked.
inline constexpr std::chrono::milliseconds kSnapshotWait{5000};

// Adds every regular file below `root` that no exclusion covers as "{prefix}/{relative path}", in the
// order of a depth-first walk; what cannot be walked, vanished before it was opened or cannot be opened
// for want of permission is skipped (logged). Symbolic links are not followed and not archived (logged).
// Two files whose names come to one entry name (bytes that are not UTF-8 become U+FFFD) fail with
// ZIP_ERROR "two files map to one archive entry {name}: {file} and {file}". SQLite
// databases are added as consistent snapshots made in `scratch` (their -wal, -shm and -journal files are
// left out); a database that cannot be read as a snapshot (a hot journal left by a writer that died) is
// added as it is with its -journal and -wal files, so that its first opener rolls it back. IO_ERROR
// "database is locked: {relative path}" when a database stays locked for `snapshot_wait`; IO_ERROR
// "the snapshot of {relative path} needs {n} bytes in the temp folder {folder}: {error}" when a snapshot
// fails otherwise (no room in `scratch`, a folder of a work folder in the temp folder).
void zip_directory(zip::Writer& writer, const std::filesystem::path& root, std::string_view prefix,
                   const std::vector<std::filesystem::path>& exclusions, const std::filesystem::path& scratch,
                   std::chrono::milliseconds snapshot_wait = kSnapshotWait);

struct BuildOptions {
  unsigned workers = 0;  // compressing threads; 0: up to 4, as the machine has cores
  std::chrono::milliseconds snapshot_wait = kSnapshotWait;
};

struct BuiltBackup {
  std::filesystem::path file;  // a hidden temporary file in the destination folder
  uint64_t size = 0;           // the zip's length + 60
  std::string sha256;          // of the file's bytes, in hex
};

// Zips the app data folder in a work folder "{work_prefix}{uuid}" and encrypts it into a new temporary
// file of `dest_dir`. The work folder is gone when it returns; on failure no temporary file stays.
BuiltBackup build_backup_archive(const std::filesystem::path& app_dir, std::string_view work_prefix,
                                 std::string_view password, const std::filesystem::path& dest_dir,
                                 BuildOptions options = {});

// Whether a file name is one of the temporary files of build_backup_archive, ".corvane-partial-{uuid}.tmp".
bool is_partial_backup_name(std::string_view name);
// Removes the temporary files of build_backup_archive in `dir` that were last written more than an hour
// before `now_secs` (a backup killed half-way left them; a running one writes its file all the time).
void remove_stale_partial_backups(const std::filesystem::path& dir, int64_t now_secs);

// In memory (small archives, tests).
std::string encrypt_backup(std::string_view archive, std::string_view password);
std::string decrypt_backup(std::string_view data, std::string_view password);

struct EncryptedFile {
  uint64_t size = 0;
  std::string sha256;  // of the bytes written, in hex
};

// IO_ERROR unless `backup` is a regular file (a link to one counts); "not a regular file: {path}" for
// a FIFO, a folder, a device.
void require_regular_file(const std::filesystem::path& backup);

// Streams: the zip file into a new backup file; a backup file into a new zip file (removed again unless
// the tag verified; a backup that is not a regular file is refused without waiting on it).
// DECRYPT_ERROR "Invalid backup file: too short", WRONG_PASSWORD, IO_ERROR.
EncryptedFile encrypt_backup_file(const std::filesystem::path& zip_file, const std::filesystem::path& out,
                                  std::string_view password);
void decrypt_backup_file(const std::filesystem::path& backup, const std::filesystem::path& out,
                         std::string_view password);

// Unpacks every entry whose name stays inside `dest` (names with NUL, absolute names, drive or share
// prefixes and names that climb above their start are skipped); names ending in "/" or "\" make folders,
// every other entry a regular file (mode 0600). Returns the number of files written.
std::size_t unpack_archive(zip::Reader& reader, const std::filesystem::path& dest);

// The number of the next backup "{date}_{n}.bak" in `dir`; IO_ERROR "backup number out of range" when the
// largest is 4294967295.
uint32_t next_backup_number(const std::filesystem::path& dir, std::string_view date);
// The number of a backup file name of `date`: "{date}_{n}.bak" (more ".bak" endings allowed, n of 32 bits).
std::optional<uint64_t> backup_number_of(std::string_view name, std::string_view date);
// The local date of an instant (seconds since the epoch; now by default) as eight digits.
std::string backup_date_text(int64_t unix_secs = rt::system_clock().now_secs());

}  // namespace corvane
