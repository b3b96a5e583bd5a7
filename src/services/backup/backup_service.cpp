#include "services/backup/backup_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "services/backup/restore_journal.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/rfc3339.hpp"
#include "utils/sqlite.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::services::backup_service";

AppError errno_error(int err = errno) {
  return io_error(std::error_code(err, std::system_category()));
}

AppError not_found() {
  return AppError("NOT_FOUND", "Backup file not found");
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
  fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
  if (ec1 || ec2) return false;
  return ca.lexically_normal() == cb.lexically_normal() ||
         ca.lexically_normal() / "" == cb.lexically_normal() / "";
}

// Renames without replacing anything at `to`; false when something is there.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw errno_error();
  // File systems without RENAME_NOREPLACE: a hard link fails the same way when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw errno_error();
  }
  ::unlink(from.c_str());
  return true;
}

// "{8 digits}_{digits}.bak" or ".zip": the date and the number's digits (without leading zeros).
struct BackupName {
  std::string date;
  std::string number;
};

std::optional<BackupName> parse_backup_name(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() < 14 || !(name.ends_with(".bak") || name.ends_with(".zip"))) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.size() < 10 || stem[8] != '_') return std::nullopt;
  if (!std::all_of(stem.begin(), stem.begin() + 8, digit) ||
      !std::all_of(stem.begin() + 9, stem.end(), digit))
    return std::nullopt;
  std::string_view number = stem.substr(9);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  return BackupName{std::string(stem.substr(0, 8)), std::string(number)};
}

// The names of a folder's entries; IO_ERROR when it cannot be listed (or, when `strict`, any entry read).
std::vector<std::string> list_names(const fs::path& dir, bool strict) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw errno_error();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0 && strict) throw errno_error(err);
  return names;
}

std::string created_at(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) throw errno_error();
  const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return format_rfc3339(UtcTime{t.tv_sec, t.tv_nsec});
}

}  // namespace

// ---- local backups ----------------------------------------------------------------------------------

LocalBackupResult run_local_backup(std::string_view password, BuildOptions options, const rt::Clock& clock) {
  rt::ReturnFreedMemoryAtEnd return_freed;  // what the archive's threads freed, once it is written
  fs::path app_dir = app_data_dir();
  auto operation = lock_backup_operations();
  BackupConfig config = load_backup_config();
  if (config.local.backup_dir.empty()) throw AppError("NOT_CONFIGURED", "本地备份目录未配置");
  fs::path dir = config.local.backup_dir;
  // Everything in the backup folder is left out of a backup: as the app data folder it gave empty backups.
  if (same_folder(dir, app_dir)) throw AppError("NOT_CONFIGURED", "本地备份目录不能是应用数据目录");
  if (!has_metadata(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw io_error(ec);
  }
  remove_stale_partial_backups(dir, clock.now_secs());
  BuiltBackup built = build_backup_archive(app_dir, "corvane_backup_", password, dir, options);
  fs::path target;
  try {
    std::string date = backup_date_text(clock.now_secs());
    uint32_t n = next_backup_number(dir, date);
    for (;;) {
      target = dir / (date + "_" + std::to_string(n) + ".bak");
      if (rename_no_replace(built.file, target)) break;
      if (n == 0xFFFFFFFFu) throw io_error_text("backup number out of range");
      ++n;  // taken meanwhile by another program
    }
  } catch (...) {
    ::unlink(built.file.c_str());
    throw;
  }
  const int64_t done_ms = clock.now_ms();
  const std::string done_at = format_rfc3339(UtcTime::from_unix_ms(done_ms));
  // The backup stays and old ones are pruned even when its time cannot be recorded (a full or read-only
  // data folder): otherwise every further backup would add a file that is never pruned.
  std::optional<AppError> unrecorded;
  try {
    update_backup_config([&](BackupConfig& c) { c.schedule.last_backup_at = done_at; });
  } catch (const AppError& e) {
    unrecorded = e;
  }
  try {
    prune_local_backups(config, target.filename().string());
  } catch (const AppError& e) {
    if (!unrecorded) throw;
    log::warn(kLog, "old backups not pruned: " + e.to_text());
  }
  if (unrecorded)
    throw BackupTimeNotRecorded(LocalBackupResult{target, built.size}, done_ms, unrecorded->message);
  return LocalBackupResult{target, built.size};
}

BackupTimeNotRecorded::BackupTimeNotRecorded(LocalBackupResult written, int64_t written_at_ms,
                                             std::string_view reason)
    : AppError("IO_ERROR", "backup " + written.path.filename().string() +
                               " was written, but its time could not be recorded in backup_config.json: " +
                               std::string(reason)),
      backup(std::move(written)),
      written_at_ms(written_at_ms) {}

void prune_local_backups(const BackupConfig& config, std::string_view just_written) {
  if (config.local.max_backups == 0) return;
  fs::path dir = config.local.backup_dir;
  if (config.local.backup_dir.empty() || !has_metadata(dir)) return;
  struct Candidate {
    std::string name;
    BackupName parsed;
  };
  // The backup this run wrote is kept whatever its name sorts after (a file dated ahead by a clock that
  // once ran fast), and takes one of the places.
  std::size_t places = config.local.max_backups;
  std::vector<Candidate> candidates;
  for (std::string& name : list_names(dir, false)) {
    auto parsed = parse_backup_name(name);
    if (!parsed) continue;
    // Only backup files go: not a folder, nor a link (whose target may be anything) named like one.
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!just_written.empty() && name == just_written) {
      --places;
      continue;
    }
    candidates.push_back({std::move(name), std::move(*parsed)});
  }
  // Newest first: by date, then by number as a number, then by name.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.parsed.date != b.parsed.date) return a.parsed.date > b.parsed.date;
    if (a.parsed.number.size() != b.parsed.number.size())
      return a.parsed.number.size() > b.parsed.number.size();
    if (a.parsed.number != b.parsed.number) return a.parsed.number > b.parsed.number;
    return a.name > b.name;
  });
  for (std::size_t i = places; i < candidates.size(); ++i) {
    if (::unlink((dir / candidates[i].name).c_str()) != 0)
      log::warn(kLog, "old backup " + candidates[i].name + " not deleted: " + os_error_text(errno));
  }
}

std::vector<BackupEntry> list_local_backups() {
  BackupConfig config = load_backup_config();
  fs::path dir = config.local.backup_dir;
  if (config.local.backup_dir.empty() || !has_metadata(dir)) return {};
  remove_stale_partial_backups(dir, rt::system_clock().now_secs());
  std::vector<BackupEntry> out;
  for (const std::string& raw : list_names(dir, true)) {
    std::size_t dot = raw.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(raw).substr(dot + 1);
    if (ext != "bak" && ext != "zip") continue;
    fs::path p = dir / raw;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw errno_error();
    out.push_back(BackupEntry{utf8_lossy(raw), static_cast<uint64_t>(st.st_size), created_at(p), "local"});
  }
  std::sort(out.begin(), out.end(),
            [](const BackupEntry& a, const BackupEntry& b) { return a.filename > b.filename; });
  return out;
}

void delete_local_backup(std::string_view filename) {
  BackupConfig config = load_backup_config();
  if (config.local.backup_dir.empty() || filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    throw not_found();
  fs::path p = fs::path(config.local.backup_dir) / std::string(filename);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw not_found();
  if (::unlink(p.c_str()) != 0) throw errno_error();
}

// ---- restore ------------------------------------------------------------------------------------------

namespace {

// Every regular file below `root` (links are not followed and are not regular files), in walk order.
// What cannot be walked is skipped, or, when the picture must be `complete`, fails with IO_ERROR.
std::vector<fs::path> regular_files(const fs::path& root, bool complete) {
  std::vector<fs::path> out;
  walk_tree(
      root,
      [&](const fs::path& path, bool folder, std::size_t) {
        if (folder) return;
        std::error_code sec;
        const fs::file_status st = fs::symlink_status(path, sec);
        if (st.type() == fs::file_type::regular) {
          out.push_back(path);
        } else if (st.type() == fs::file_type::symlink && !complete) {
          log::warn(kLog,
                    "symbolic link left as it is: " + shown_path(path.lexically_relative(root).native()));
        }
      },
      [&](const fs::path& path, const std::error_code& ec) {
        if (complete) throw io_error_text(utf8_lossy(path.string()) + ": " + ec.message());
        log::warn(kLog, "skipped while restoring: " + utf8_lossy(path.string()) + ": " + ec.message());
      });
  return out;
}

void remove_empty_dirs(const fs::path& root, const std::vector<fs::path>& exclusions) {
  std::vector<std::pair<std::size_t, fs::path>> dirs;
  walk_tree(root, [&](const fs::path& path, bool folder, std::size_t depth) {
    if (folder) dirs.emplace_back(depth, path);
  });
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, dir] : dirs) {
    if (is_excluded(dir, exclusions)) continue;
    ::rmdir(dir.c_str());  // fails, as it should, on a folder that is not empty
  }
}

// What lies at a path below the app data folder, its folders looked up once.
class TreeLookup {
 public:
  explicit TreeLookup(fs::path root) : root_(std::move(root)) {}

  // The first component of `rel` (from the top) that is a symbolic link, if any.
  std::optional<fs::path> first_link(const fs::path& rel) {
    fs::path at;
    for (const fs::path& part : rel) {
      at /= part;
      if (folders_.contains(at.native())) continue;
      struct stat st {};
      if (::lstat((root_ / at).c_str(), &st) != 0) return std::nullopt;  // nothing below it either
      if (S_ISLNK(st.st_mode)) return at;
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      folders_.insert(at.native());
    }
    return std::nullopt;
  }

  // What is at `rel` itself (a link not followed); false when nothing is there.
  bool status_of(const fs::path& rel, struct stat& st) const {
    return ::lstat((root_ / rel).c_str(), &st) == 0;
  }

 private:
  fs::path root_;
  std::set<std::string> folders_;
};

// The steps that make the app data folder equal to `tree`: first every file the archive lacks goes
// (a database's stale -wal, -shm and -journal among them, before the database is replaced), then the
// archive's files are put in place, each after the folders it needs. Excluded paths are left alone, and
// so is everything at or below a symbolic link: nothing is written or removed through one.
void plan_restore(RestoreJournal& journal, const fs::path& tree, const std::vector<fs::path>& files,
                  const fs::path& app_dir, const std::vector<fs::path>& exclusions) {
  TreeLookup lookup(app_dir);
  std::set<fs::path> restored;
  std::vector<fs::path> placements;
  for (const fs::path& staged : files) {
    if (!path_starts_with(staged, tree)) throw AppError("PATH_ERROR", "prefix not found");
    fs::path rel = staged.lexically_relative(tree);
    if (is_excluded(app_dir / rel, exclusions)) continue;
    if (auto link = lookup.first_link(rel)) {
      log::warn(kLog, "not restored through the symbolic link " + shown_path(link->native()) + ": " +
                          shown_path(rel.native()));
      continue;
    }
    restored.insert(rel);
    placements.push_back(std::move(rel));
  }
  std::set<fs::path> removed;
  for (const fs::path& path : regular_files(app_dir, false)) {
    if (is_excluded(path, exclusions)) continue;
    if (!path_starts_with(path, app_dir)) throw AppError("PATH_ERROR", "prefix not found");
    fs::path rel = path.lexically_relative(app_dir);
    if (restored.contains(rel)) continue;
    journal.add(RestoreJournal::Kind::Remove, rel);
    removed.insert(std::move(rel));
  }
  std::set<fs::path> made;
  for (const fs::path& rel : placements) {
    fs::path at;
    for (const fs::path& part : rel.parent_path()) {
      at /= part;
      if (made.contains(at)) continue;
      struct stat st {};
      if (lookup.status_of(at, st) && (S_ISDIR(st.st_mode) || !removed.contains(at))) continue;
      journal.add(RestoreJournal::Kind::MakeFolder, at);
      made.insert(at);
    }
    struct stat st {};
    const bool there = lookup.status_of(rel, st) && !made.contains(rel);
    journal.add(there ? RestoreJournal::Kind::Replace : RestoreJournal::Kind::Create, rel);
  }
}

// Holds a restore folder found at start: nothing else may work on it meanwhile.
std::optional<UniqueFd> lock_abandoned(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // its restore is running
  return fd;
}

// Finishes or undoes the restore whose folder this is, then removes the folder; it stays when what the
// restore moved cannot all be put back.
void settle_restore_folder(const fs::path& folder, const fs::path& app_dir) {
  const std::string name = shown_path(folder.filename().native());
  try {
    if (RestoreJournal::committed(folder)) {
      remove_empty_dirs(app_dir, backup_exclusions(app_dir));
      log::info(kLog, "finished a restore that was cut short: " + name);
    } else if (auto journal = RestoreJournal::read(folder, app_dir)) {
      if (!journal->undo()) {
        log::error(kLog, "a restore that was cut short could not be undone completely; its files stay in " +
                             shown_path(folder.native()));
        return;
      }
      journal->forget();
      log::warn(kLog, "undid a restore that was cut short: " + name);
    }
  } catch (const AppError& e) {
    log::error(kLog, "a restore that was cut short was left as it is (" + name + "): " + e.to_text());
    return;
  }
  const fs::path journal = folder / "journal";
  ::unlink(journal.c_str());
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log::warn(kLog, "the folder of a restore was not removed: " + name + ": " + ec.message());
}

}  // namespace

void recover_interrupted_restores() {
  fs::path app_dir;
  try {
    app_dir = app_data_dir();
  } catch (const AppError&) {
    return;
  }
  const std::string prefix = restore_folder_prefix(app_dir);
  std::vector<std::string> beside;
  try {
    beside = list_names(app_dir.parent_path(), false);
  } catch (const AppError&) {
  }
  std::vector<fs::path> found;
  for (const std::string& name : beside) {
    std::string_view rest = name;
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    if (rest.ends_with(".new")) rest.remove_suffix(4);  // made, not yet named: empty
    if (rest.size() == 36 && rest.find_first_not_of("0123456789abcdef-") == std::string_view::npos)
      found.push_back(app_dir.parent_path() / name);
  }
  for (const fs::path& folder : found)
    if (auto lock = lock_abandoned(folder)) settle_restore_folder(folder, app_dir);
  // The decrypted archive of a restore cut short while it was unpacked waits in the temp folder.
  remove_abandoned_work_folders();
}

void restore_backup_file(const fs::path& backup, std::string_view password) {
  require_regular_file(backup);
  auto operation = lock_backup_operations();
  WorkDir work("corvane_restore_");
  fs::path zip_path = work.path() / "restore.zip";
  decrypt_backup_file(backup, zip_path, password);
  zip::Reader reader(zip_path);
  fs::path app_dir = app_data_dir();
  std::vector<fs::path> exclusions = backup_exclusions(app_dir);
  std::optional<std::string> remembered_dir;
  try {
    BackupConfig config = load_backup_config();
    if (!config.local.backup_dir.empty()) remembered_dir = config.local.backup_dir;
  } catch (const AppError&) {
  }

  // The archive is unpacked beside the app data folder: on its file system (files move in by a rename)
  // and outside every walk of it. The originals that the restore replaces or removes wait there too.
  WorkDir side(app_dir.parent_path(), restore_folder_prefix(app_dir) + uuid_v4());
  fs::path staging = side.path() / "staging";
  fs::path originals = side.path() / "originals";
  if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir(originals.c_str(), 0700) != 0) throw errno_error();
  unpack_archive(reader, staging);
  std::error_code ec;
  fs::remove(zip_path, ec);
  restore_probe("unpacked");
  fs::path tree = staging / "app_data";
  // Every file of the archive, or no change at all: a file missing from this list would be deleted below.
  std::vector<fs::path> files;
  if (has_metadata(tree)) files = regular_files(tree, true);
  if (files.empty()) throw AppError("ZIP_ERROR", "invalid Zip archive: no app_data entries");

  auto databases = sqlite::lock_files_for_restore();
  RestoreJournal journal(side.path(), app_dir);
  plan_restore(journal, tree, files, app_dir, exclusions);
  // On disk before anything moves: a restore cut short from here on is finished or undone at the next
  // start (recover_interrupted_restores).
  journal.write();
  restore_probe("journal");
  try {
    for (std::size_t i = 0; i < journal.steps().size(); ++i) {
      journal.run(i);
      restore_probe("step", journal.steps()[i].rel, i + 1);
    }
  } catch (...) {
    if (journal.undo()) {
      journal.forget();
    } else {
      side.keep();
      log::error(kLog, "a failed restore could not put everything back; what it moved stays in " +
                           shown_path(side.path().native()));
    }
    throw;
  }
  journal.commit();
  restore_probe("committed");
  remove_empty_dirs(app_dir, exclusions);
  journal.forget();
  databases.reset();

  if (remembered_dir) {
    try {
      std::lock_guard lock(backup_config_mutex());
      BackupConfig config = load_backup_config();
      if (config.local.backup_dir != *remembered_dir) {
        config.local.backup_dir = *remembered_dir;
        save_backup_config(config);
      }
    } catch (const AppError& e) {
      log::warn(kLog, "the backup folder setting was not put back: " + e.to_text());
    }
  }
}

}  // namespace corvane
