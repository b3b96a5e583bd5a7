#include "services/backup/backup_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "utils/error.hpp"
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
  const std::string done_at = format_rfc3339(UtcTime::from_unix_ms(clock.now_ms()));
  update_backup_config([&](BackupConfig& c) { c.schedule.last_backup_at = done_at; });
  prune_local_backups(config);
  return LocalBackupResult{target, built.size};
}

void prune_local_backups(const BackupConfig& config) {
  if (config.local.max_backups == 0) return;
  fs::path dir = config.local.backup_dir;
  if (config.local.backup_dir.empty() || !has_metadata(dir)) return;
  struct Candidate {
    std::string name;
    BackupName parsed;
  };
  std::vector<Candidate> candidates;
  for (std::string& name : list_names(dir, false))
    if (auto parsed = parse_backup_name(name)) candidates.push_back({std::move(name), std::move(*parsed)});
  // Newest first: by date, then by number as a number, then by name.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.parsed.date != b.parsed.date) return a.parsed.date > b.parsed.date;
    if (a.parsed.number.size() != b.parsed.number.size())
      return a.parsed.number.size() > b.parsed.number.size();
    if (a.parsed.number != b.parsed.number) return a.parsed.number > b.parsed.number;
    return a.name > b.name;
  });
  for (std::size_t i = config.local.max_backups; i < candidates.size(); ++i) {
    std::error_code ec;
    fs::remove(dir / candidates[i].name, ec);
    if (ec) log::warn(kLog, "old backup " + candidates[i].name + " not deleted: " + ec.message());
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

// Every regular file below `root` (a link is followed to see what it is, never into), in walk order. What
// cannot be walked is skipped, or, when the picture must be `complete`, fails with IO_ERROR.
std::vector<fs::path> regular_files(const fs::path& root, bool complete) {
  std::vector<fs::path> out;
  walk_tree(
      root,
      [&](const fs::path& path, bool folder, std::size_t) {
        std::error_code sec;
        if (!folder && fs::is_regular_file(fs::status(path, sec))) out.push_back(path);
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

// What a restore changed in the app data folder, so that a failure can put everything back.
class RestoreJournal {
 public:
  explicit RestoreJournal(fs::path originals) : originals_(std::move(originals)) {}

  // Creates the missing folders above `target`.
  void make_parents(const fs::path& root, const fs::path& target) {
    fs::path at = root;
    fs::path rel = target.parent_path().lexically_relative(root);
    for (const fs::path& part : rel) {
      at /= part;
      if (::mkdir(at.c_str(), 0755) == 0) {
        dirs_.push_back(at);
      } else if (errno != EEXIST) {
        throw errno_error();
      }
    }
  }

  // Puts the staged file at `target`, keeping what was there.
  void place(const fs::path& staged, const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      fs::path keep = next_original();
      if (::link(target.c_str(), keep.c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(target, keep, ec);
        if (ec) throw io_error(ec);
      }
      steps_.push_back({Step::Replaced, target, keep});
      if (S_ISREG(st.st_mode)) ::chmod(staged.c_str(), st.st_mode & 07777);
      move(staged, target);
    } else {
      move(staged, target);
      steps_.push_back({Step::Created, target, {}});
    }
  }

  // Moves the file at `target` aside (copied, then deleted, when the app data folder is a mount point of
  // its own); a file that cannot be moved stays and is logged.
  void remove(const fs::path& target) {
    fs::path keep = next_original();
    if (::rename(target.c_str(), keep.c_str()) != 0) {
      std::error_code ec;
      bool moved = errno == EXDEV && (fs::copy(target, keep, fs::copy_options::copy_symlinks, ec), !ec) &&
                   ::unlink(target.c_str()) == 0;
      if (!moved) {
        ::unlink(keep.c_str());
        log::warn(kLog, "a file not in the backup could not be removed: " + utf8_lossy(target.string()));
        return;
      }
    }
    steps_.push_back({Step::Removed, target, keep});
  }

  // Undoes every step, newest first.
  void roll_back() noexcept {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->kind == Step::Created) {
        ::unlink(it->target.c_str());
        continue;
      }
      try {
        move(it->kept, it->target);
      } catch (const AppError&) {
        log::error(kLog,
                   "a file could not be put back after a failed restore: " + utf8_lossy(it->target.string()));
      }
    }
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    steps_.clear();
    dirs_.clear();
  }

 private:
  struct Step {
    enum Kind { Replaced, Created, Removed } kind;
    fs::path target;
    fs::path kept;
  };

  fs::path next_original() { return originals_ / std::to_string(steps_.size()); }

  static void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throw errno_error();
    // The app data folder is a mount point of its own: copy beside the target, then rename.
    fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".restore-" + random_alnum_string(8));
    std::error_code ec;
    fs::copy(from, tmp, fs::copy_options::copy_symlinks, ec);
    if (ec) throw io_error(ec);
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
      AppError e = errno_error();
      ::unlink(tmp.c_str());
      throw e;
    }
  }

  fs::path originals_;
  std::vector<Step> steps_;
  std::vector<fs::path> dirs_;
};

}  // namespace

void restore_backup_file(const fs::path& backup, std::string_view password) {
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
  WorkDir side(app_dir.parent_path(), "." + app_dir.filename().string() + ".restore-" + uuid_v4());
  fs::path staging = side.path() / "staging";
  fs::path originals = side.path() / "originals";
  if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir(originals.c_str(), 0700) != 0) throw errno_error();
  unpack_archive(reader, staging);
  std::error_code ec;
  fs::remove(zip_path, ec);
  fs::path tree = staging / "app_data";
  // Every file of the archive, or no change at all: a file missing from this list would be deleted below.
  std::vector<fs::path> files;
  if (has_metadata(tree)) files = regular_files(tree, true);
  if (files.empty()) throw AppError("ZIP_ERROR", "invalid Zip archive: no app_data entries");

  RestoreJournal journal(originals);
  try {
    auto databases = sqlite::lock_files_for_restore();
    std::set<fs::path> restored;
    for (const fs::path& staged : files) {
      if (!path_starts_with(staged, tree)) throw AppError("PATH_ERROR", "prefix not found");
      fs::path rel = staged.lexically_relative(tree);
      fs::path target = app_dir / rel;
      if (is_excluded(target, exclusions)) continue;
      journal.make_parents(app_dir, target);
      journal.place(staged, target);
      restored.insert(rel);
    }
    for (const fs::path& path : regular_files(app_dir, false)) {
      if (is_excluded(path, exclusions)) continue;
      if (!path_starts_with(path, app_dir)) throw AppError("PATH_ERROR", "prefix not found");
      if (!restored.contains(path.lexically_relative(app_dir))) journal.remove(path);
    }
  } catch (...) {
    journal.roll_back();
    throw;
  }
  remove_empty_dirs(app_dir, exclusions);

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
