#include "services/backup/backup_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "services/backup/backup_config.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::services::backup_service";
constexpr uint32_t kPbkdf2Iterations = 100000;
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kHeaderSize = kSaltSize + crypto::kGcmNonceSize;  // 44
constexpr std::size_t kChunk = 1u << 20;
constexpr std::string_view kPartialPrefix = ".corvane-partial-";

AppError errno_error() {
  return io_error(std::error_code(errno, std::system_category()));
}

AppError not_a_regular_file(const fs::path& p) {
  return io_error_text("not a regular file: " + utf8_lossy(p.string()));
}

AppError wrong_password() {
  return AppError("WRONG_PASSWORD", std::string(kWrongPassword));
}

std::string derive_key(std::string_view password, std::string_view salt) {
  return crypto::pbkdf2_hmac_sha256(password, salt, kPbkdf2Iterations, crypto::kAesKeySize);
}

// The first 16 bytes of every SQLite database file.
bool is_sqlite_file(const fs::path& p) {
  UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return false;
  char head[16];
  return read_up_to(f.get(), head, sizeof head) == sizeof head &&
         std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
}

enum class Snapshot { Made, Locked, Unreadable, Failed };

struct SnapshotResult {
  Snapshot kind = Snapshot::Failed;
  std::string error;  // Failed: what went wrong, as the system or SQLite words it
};

// A consistent copy of a live database through SQLite's backup API, waiting at most `wait` for a lock
// that another connection holds. Unreadable: a read-only connection cannot read it as it is (a hot journal
// that only a writer may roll back, a -wal that cannot be opened, a damaged file), or it cannot be opened
// at all. Failed: the copy could not be made for any other reason, above all no room for it.
SnapshotResult snapshot_sqlite(const fs::path& src, const fs::path& dest, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  auto locked = [](int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; };
  // Runs `attempt` again while another connection holds the database, until the deadline.
  auto until_free = [&](auto&& attempt) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      sqlite3_busy_timeout(from, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      const int rc = attempt();
      if (!locked(rc) || Clock::now() >= deadline) return rc;
      sqlite3_sleep(20);
    }
  };
  SnapshotResult result;
  int rc = SQLITE_OK;
  if (sqlite3_open_v2(src.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result.kind = Snapshot::Unreadable;
  } else if (rc = until_free([&] {
               return sqlite3_exec(from, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
             });
             rc != SQLITE_OK) {
    // Whatever keeps the database itself from being read; the copy has not been touched yet.
    result.kind = locked(rc) ? Snapshot::Locked : Snapshot::Unreadable;
  } else if ((rc = sqlite3_open_v2(dest.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) !=
             SQLITE_OK) {
    result.error = to ? sqlite3_errmsg(to) : sqlite3_errstr(rc);
  } else if (sqlite3_db_readonly(to, "main") == 1) {
    result.error = sqlite3_errstr(SQLITE_READONLY);
  } else if (sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main")) {
    rc = until_free([&] { return sqlite3_backup_step(b, -1); });
    const int finished = sqlite3_backup_finish(b);
    if (rc == SQLITE_DONE) rc = finished;
    switch (rc & 0xff) {
      case SQLITE_OK:
        result.kind = Snapshot::Made;
        break;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        result.kind = Snapshot::Locked;
        break;
      // The database's own state (a writer died since it was read above, a damaged page); never the
      // copy's, a new file opened for writing.
      case SQLITE_READONLY:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        result.kind = Snapshot::Unreadable;
        break;
      case SQLITE_FULL:
        // SQLite's file layer reports a write that found no room so, without the error number.
        result.error = os_error_text(ENOSPC);
        break;
      default:
        result.error = sqlite3_system_errno(to) != 0 ? os_error_text(sqlite3_system_errno(to))
                                                     : std::string(sqlite3_errstr(rc));
    }
  } else {
    result.error = sqlite3_errmsg(to);
  }
  sqlite3_close(from);
  sqlite3_close(to);
  if (result.kind != Snapshot::Made) {
    std::error_code ec;
    fs::remove(dest, ec);
    fs::remove(dest.native() + "-journal", ec);
  }
  return result;
}

// What a snapshot of `db` takes in the temp folder at most: the database with what its -wal holds.
uint64_t snapshot_room(const fs::path& db) {
  uint64_t total = 0;
  for (const std::string& file : {db.native(), db.native() + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// A -wal, -shm or -journal file beside a database of the same folder.
bool is_sqlite_side_file(const fs::path& p) {
  std::string name = p.filename().string();
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      fs::path base = p.parent_path() / name.substr(0, name.size() - suffix.size());
      if (is_sqlite_file(base)) return true;
    }
  }
  return false;
}

}  // namespace

std::unique_lock<std::mutex> lock_backup_operations() {
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

// ---- work folders --------------------------------------------------------------------------------

namespace {

constexpr std::string_view kWorkPrefixes[] = {"corvane_backup_", "corvane_s3_backup_", "corvane_restore_"};

// A version-4 UUID as uuid_v4() writes it: 36 lower-case hex digits and hyphens.
bool is_uuid_text(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// "{prefix}{uuid}" of one of the work folders above.
bool is_work_dir_name(std::string_view name) {
  return std::any_of(std::begin(kWorkPrefixes), std::end(kWorkPrefixes), [&](std::string_view prefix) {
    return name.starts_with(prefix) && is_uuid_text(name.substr(prefix.size()));
  });
}

// The paths of the entries of `dir` whose names `wanted` takes; none when it cannot be listed.
std::vector<fs::path> entries_named(const fs::path& dir, bool (*wanted)(std::string_view)) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (wanted(e->d_name)) out.push_back(dir / e->d_name);
  ::closedir(d);
  return out;
}

// A backup or restore killed half-way cannot remove its work folder (a restore's holds the decrypted
// archive): folders of ours that no living work folder object holds locked are removed.
void remove_abandoned_work_dirs(const fs::path& temp) {
  for (const fs::path& p : entries_named(temp, is_work_dir_name)) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    std::error_code ec;
    fs::remove_all(p, ec);
    log::info(kLog, "removed an abandoned work folder: " + p.filename().string());
  }
}

}  // namespace

void remove_abandoned_work_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) remove_abandoned_work_dirs(temp);
}

WorkDir::WorkDir(std::string_view prefix) {
  const fs::path temp = fs::temp_directory_path();
  remove_abandoned_work_dirs(temp);
  make_locked(temp / (std::string(prefix) + uuid_v4()));
}

WorkDir::WorkDir(const fs::path& parent, std::string_view name) {
  make_locked(parent / std::string(name));
}

void WorkDir::make_locked(fs::path p) {
  // Made and locked under a name that no clean-up takes, then given its own.
  fs::path fresh = p;
  fresh += ".new";
  if (::mkdir(fresh.c_str(), 0700) != 0) throw errno_error();
  lock_fd_ = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), p.c_str()) != 0) {
    AppError e = errno_error();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    ::rmdir(fresh.c_str());
    throw e;
  }
  path_ = std::move(p);
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!keep_) fs::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void walk_tree(const fs::path& root, const WalkVisit& visit, const WalkSkipped& skipped) {
  auto skip = [&](const fs::path& p, const std::error_code& ec) {
    if (skipped) skipped(p, ec);
  };
  std::vector<fs::directory_iterator> open;  // the folders being listed, deepest last
  auto enter = [&](const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      skip(dir, ec);
    else
      open.push_back(std::move(it));
  };
  enter(root);
  while (!open.empty()) {
    fs::directory_iterator& it = open.back();
    if (it == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    const std::size_t depth = open.size() - 1;
    std::error_code ec;
    it.increment(ec);
    if (ec) {
      skip(entry.path().parent_path(), ec);  // the rest of that folder cannot be read
      it = fs::directory_iterator();
    }
    std::error_code tec;
    const fs::file_status st = entry.symlink_status(tec);
    if (tec) {
      skip(entry.path(), tec);  // vanished
      continue;
    }
    const bool folder = st.type() == fs::file_type::directory;
    visit(entry.path(), folder, depth);
    if (folder) enter(entry.path());
  }
}

// ---- exclusions ----------------------------------------------------------------------------------

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool is_excluded(const fs::path& path, const std::vector<fs::path>& exclusions) {
  return std::any_of(exclusions.begin(), exclusions.end(),
                     [&](const fs::path& e) { return path_starts_with(path, e); });
}

namespace {

// The folder's path with every link, "." and ".." resolved (as far as it exists), without a trailing
// separator.
std::optional<fs::path> resolved_folder(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

std::optional<fs::path> folder_inside(const fs::path& folder, const fs::path& root) {
  auto f = resolved_folder(folder);
  auto r = resolved_folder(root);
  if (!f || !r || !path_starts_with(*f, *r)) return std::nullopt;
  fs::path rel = f->lexically_relative(*r);
  if (rel.empty() || rel == ".") return root;
  return root / rel;
}

std::vector<fs::path> backup_exclusions(const fs::path& root) {
  fs::path app_dir = app_data_dir();
  std::vector<fs::path> out{app_dir / "backup_config.json"};
  try {
    BackupConfig config = load_backup_config();
    // Known by what it is, not by how the setting spells it ("x/./backups", "x/backups/", a link to it):
    // the exclusion is its place below the root as the walks spell it.
    if (!config.local.backup_dir.empty())
      if (auto inside = folder_inside(config.local.backup_dir, root)) out.push_back(std::move(*inside));
  } catch (const AppError&) {
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------------

std::string shown_path(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = utf8_sequence_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void zip_directory(zip::Writer& writer, const fs::path& root, std::string_view prefix,
                   const std::vector<fs::path>& exclusions, const fs::path& scratch,
                   std::chrono::milliseconds snapshot_wait) {
  std::size_t snapshots = 0;
  // Entry names taken so far, with the file (relative path) that took each: names that are not valid
  // UTF-8 are stored with U+FFFD, so two files may come to one name, and a restore would keep only one.
  std::unordered_map<std::string, std::string> taken;
  auto claim = [&](const std::string& name, const std::string& rel) {
    auto [it, fresh] = taken.try_emplace(name, rel);
    if (!fresh)
      throw AppError("ZIP_ERROR", "two files map to one archive entry " + name + ": " +
                                      shown_path(it->second) + " and " + shown_path(rel));
  };
  // Opened when its turn comes: a file that vanished before is not in the archive, one that is open is
  // read whole, one that cannot be opened (no read permission) is left out as an unreadable folder is.
  auto add = [&](const std::string& name, const fs::path& path, const std::string& rel) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
      const int err = errno;
      if (err == ENOENT) {
        log::debug(kLog, "vanished while archiving: " + utf8_lossy(path.string()));
        return;
      }
      if (err == EACCES || err == EPERM) {
        log::warn(kLog, "skipped while archiving: " + shown_path(path.string()) + ": " + os_error_text(err));
        return;
      }
      throw io_error_text(os_error_text(err) + ": " + shown_path(rel));
    }
    claim(name, rel);
    writer.add_fd(name, std::move(in), zip::Method::Xz);
  };
  walk_tree(
      root,
      [&](const fs::path& path, bool folder, std::size_t) {
        if (folder) return;
        std::error_code sec;
        const fs::file_status own = fs::symlink_status(path, sec);
        if (sec) return;
        if (is_excluded(path, exclusions)) return;
        if (!path_starts_with(path, root)) throw AppError("PATH_ERROR", "prefix not found");
        const std::string raw_rel = path.lexically_relative(root).generic_string();
        // A link is not followed: neither a linked folder nor the content of a linked file (which may
        // lie anywhere) goes into the archive, and a restore leaves links as they are.
        if (own.type() == fs::file_type::symlink) {
          log::warn(kLog, "symbolic link not archived: " + shown_path(raw_rel));
          return;
        }
        if (own.type() != fs::file_type::regular) return;
        const std::string rel = utf8_lossy(raw_rel);
        std::string name = std::string(prefix) + "/" + rel;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (is_sqlite_side_file(path)) return;
        if (!is_sqlite_file(path)) return add(name, path, raw_rel);
        fs::path snap = scratch / ("snapshot-" + std::to_string(++snapshots) + ".db");
        SnapshotResult made = snapshot_sqlite(path, snap, snapshot_wait);
        switch (made.kind) {
          case Snapshot::Made: {
            UniqueFd in(::open(snap.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.get() < 0) throw errno_error();
            ::unlink(snap.c_str());  // its space goes back once its entry is written
            claim(name, raw_rel);
            writer.add_fd(name, std::move(in), zip::Method::Xz);
            return;
          }
          case Snapshot::Locked:
            throw io_error_text("database is locked: " + rel);
          case Snapshot::Failed:
            // Not archived as it is: the live file may change while it is read, and the backup would
            // claim a consistent copy it does not hold. `scratch` lies in a work folder of the temp folder.
            throw io_error_text("the snapshot of " + rel + " needs " + std::to_string(snapshot_room(path)) +
                                " bytes in the temp folder " +
                                shown_path(scratch.parent_path().parent_path().native()) + ": " + made.error);
          case Snapshot::Unreadable:
            // As the files are: the journal goes with the database, so that its first opener rolls back
            // the transaction that never finished.
            log::warn(kLog, "no snapshot of " + rel + "; it is archived as it is, with its journal");
            add(name, path, raw_rel);
            for (std::string_view suffix : {"-journal", "-wal"})
              add(name + std::string(suffix), path.native() + std::string(suffix),
                  raw_rel + std::string(suffix));
            return;
        }
      },
      [&](const fs::path& path, const std::error_code& ec) {
        log::warn(kLog, "skipped while archiving: " + utf8_lossy(path.string()) + ": " + ec.message());
      });
}

bool is_partial_backup_name(std::string_view name) {
  return name.starts_with(kPartialPrefix) && name.ends_with(".tmp") &&
         is_uuid_text(name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - 4));
}

void remove_stale_partial_backups(const fs::path& dir, int64_t now_secs) {
  for (const fs::path& p : entries_named(dir, is_partial_backup_name)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= now_secs - 3600) continue;
    if (::unlink(p.c_str()) == 0)
      log::info(kLog, "removed the partial file of an interrupted backup: " + p.filename().string());
  }
}

EncryptedFile encrypt_backup_file(const fs::path& zip_file, const fs::path& out, std::string_view password) {
  UniqueFd in(::open(zip_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw errno_error();
  std::string salt = crypto::random_byte_string(kSaltSize);
  std::string nonce = crypto::random_byte_string(crypto::kGcmNonceSize);
  std::string key = derive_key(password, salt);
  crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::Encrypt, key, nonce);
  UniqueFd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (o.get() < 0) throw errno_error();
  try {
    // Hashed as written: an upload signs the file's hash without reading it again.
    crypto::Sha256 hash;
    std::string head = salt + nonce;
    write_all(o.get(), head);
    hash.update(head);
    std::vector<char> plain(kChunk), sealed(kChunk);
    uint64_t total = kHeaderSize;
    while (std::size_t n = read_up_to(in.get(), plain.data(), plain.size())) {
      try {
        cipher.update(std::string_view(plain.data(), n), sealed.data());
      } catch (const AppError&) {
        throw AppError("ENCRYPT_ERROR", "aead::Error");
      }
      write_all(o.get(), std::string_view(sealed.data(), n));
      hash.update(std::string_view(sealed.data(), n));
      total += n;
    }
    std::string tag = cipher.finish_encrypt();
    write_all(o.get(), tag);
    hash.update(tag);
    if (::fsync(o.get()) != 0) throw errno_error();
    o.close_checked();
    return EncryptedFile{total + tag.size(), crypto::hex_encode(hash.finish())};
  } catch (...) {
    ::unlink(out.c_str());
    throw;
  }
}

void require_regular_file(const fs::path& backup) {
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) throw errno_error();
  if (!S_ISREG(st.st_mode)) throw not_a_regular_file(backup);
}

void decrypt_backup_file(const fs::path& backup, const fs::path& out, std::string_view password) {
  // Opened without waiting (a FIFO would hold the open, and every backup and restore behind it, for
  // ever) and read only when it is a regular file.
  UniqueFd in(::open(backup.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) throw errno_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw errno_error();
  if (!S_ISREG(st.st_mode)) throw not_a_regular_file(backup);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= kHeaderSize) throw AppError("DECRYPT_ERROR", "Invalid backup file: too short");
  if (size < kBackupOverhead) throw wrong_password();
  std::string head(kHeaderSize, '\0');
  if (read_up_to(in.get(), head.data(), head.size()) != head.size()) throw wrong_password();
  std::string key = derive_key(password, std::string_view(head).substr(0, kSaltSize));
  crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::Decrypt, key,
                                 std::string_view(head).substr(kSaltSize));
  UniqueFd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (o.get() < 0) throw errno_error();
  try {
    uint64_t left = size - kBackupOverhead;
    std::vector<char> sealed(kChunk), plain(kChunk);
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kChunk));
      if (read_up_to(in.get(), sealed.data(), want) != want) throw wrong_password();
      try {
        cipher.update(std::string_view(sealed.data(), want), plain.data());
      } catch (const AppError&) {
        throw wrong_password();
      }
      write_all(o.get(), std::string_view(plain.data(), want));
      left -= want;
    }
    std::string tag(crypto::kGcmTagSize, '\0');
    if (read_up_to(in.get(), tag.data(), tag.size()) != tag.size() || !cipher.finish_decrypt(tag))
      throw wrong_password();
    o.close_checked();
  } catch (...) {
    ::unlink(out.c_str());
    throw;
  }
}

std::string encrypt_backup(std::string_view archive, std::string_view password) {
  std::string salt = crypto::random_byte_string(kSaltSize);
  std::string nonce = crypto::random_byte_string(crypto::kGcmNonceSize);
  crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::Encrypt, derive_key(password, salt),
                                 nonce);
  std::string out = salt + nonce;
  out.resize(kHeaderSize + archive.size());
  try {
    cipher.update(archive, out.data() + kHeaderSize);
  } catch (const AppError&) {
    throw AppError("ENCRYPT_ERROR", "aead::Error");
  }
  return out + cipher.finish_encrypt();
}

std::string decrypt_backup(std::string_view data, std::string_view password) {
  if (data.size() <= kHeaderSize) throw AppError("DECRYPT_ERROR", "Invalid backup file: too short");
  if (data.size() < kBackupOverhead) throw wrong_password();
  crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::Decrypt,
                                 derive_key(password, data.substr(0, kSaltSize)),
                                 data.substr(kSaltSize, crypto::kGcmNonceSize));
  std::string_view body = data.substr(kHeaderSize, data.size() - kBackupOverhead);
  std::string out(body.size(), '\0');
  try {
    cipher.update(body, out.data());
  } catch (const AppError&) {
    throw wrong_password();
  }
  if (!cipher.finish_decrypt(data.substr(data.size() - crypto::kGcmTagSize))) throw wrong_password();
  return out;
}

BuiltBackup build_backup_archive(const fs::path& app_dir, std::string_view work_prefix,
                                 std::string_view password, const fs::path& dest_dir, BuildOptions options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = static_cast<unsigned>(std::clamp<std::size_t>(rt::usable_cpu_count(), 1, 4));
  WorkDir work(work_prefix);
  fs::path zip_path = work.path() / "backup.zip";
  {
    zip::Writer writer(zip_path, zip::WriterOptions{.workers = workers, .mtime = std::nullopt});
    std::vector<fs::path> exclusions = backup_exclusions(app_dir);
    fs::path scratch = work.path() / "snapshots";
    if (::mkdir(scratch.c_str(), 0700) != 0) throw errno_error();
    zip_directory(writer, app_dir, "app_data", exclusions, scratch, options.snapshot_wait);
    writer.finish();
    fs::remove_all(scratch);
  }
  fs::path out = dest_dir / (std::string(kPartialPrefix) + uuid_v4() + ".tmp");
  EncryptedFile written = encrypt_backup_file(zip_path, out, password);
  return BuiltBackup{out, written.size, std::move(written.sha256)};
}

// ---- reading --------------------------------------------------------------------------------------

namespace {

// The components of an entry name below its destination, or nothing when it must be skipped.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string part(name.substr(start, i - start));
      start = i + 1;
      if (parts.empty() && part.size() >= 2 && part[1] == ':' &&
          std::isalpha(static_cast<unsigned char>(part[0])))
        return std::nullopt;  // a drive prefix
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
        continue;
      }
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

}  // namespace

std::size_t unpack_archive(zip::Reader& reader, const fs::path& dest) {
  std::size_t files = 0;
  while (auto entry = reader.next()) {
    if (entry->name_has_nul) continue;
    auto parts = safe_components(entry->name);
    if (!parts) continue;
    fs::path target = dest;
    for (const std::string& p : *parts) target /= p;
    bool folder = entry->name.ends_with('/') || entry->name.ends_with('\\');
    if (folder) {
      ensure_dir(target);
      continue;
    }
    if (parts->empty()) continue;
    ensure_dir(target.parent_path());
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw errno_error();
    reader.copy_data(out.get());
    out.close_checked();
    ++files;
  }
  return files;
}

// ---- numbering ------------------------------------------------------------------------------------

namespace {

std::optional<uint64_t> read_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> backup_number_of(std::string_view name, std::string_view date) {
  if (!name.starts_with(date) || !name.ends_with(".bak")) return std::nullopt;
  while (name.ends_with(".bak")) name.remove_suffix(4);
  if (name.size() <= date.size() || name[date.size()] != '_') return std::nullopt;
  return read_number(name.substr(date.size() + 1));
}

uint32_t next_backup_number(const fs::path& dir, std::string_view date) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 1;
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw errno_error();
  uint64_t largest = 0;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (auto n = backup_number_of(utf8_lossy(e->d_name), date)) largest = std::max(largest, *n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw io_error(std::error_code(err, std::system_category()));
  if (largest >= 0xFFFFFFFFull) throw io_error_text("backup number out of range");
  return static_cast<uint32_t>(largest + 1);
}

std::string backup_date_text(int64_t unix_secs) {
  std::time_t now = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

}  // namespace corvane
