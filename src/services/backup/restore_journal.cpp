#include "services/backup/restore_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/backup/backup_archive.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::services::backup_service";
constexpr std::string_view kHeader = "corvane-restore-journal 1\n";
constexpr std::string_view kJournal = "journal";
constexpr std::string_view kCommitted = "committed";

AppError errno_error(int err = errno) {
  return io_error(std::error_code(err, std::system_category()));
}

bool exists_no_follow(const fs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (out) *out = st;
  return true;
}

void fsync_path(const fs::path& p, int flags) {
  UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw errno_error();
}

// Writes a new file (nothing of that name may be there) and flushes it and its folder to disk.
void write_durably(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw errno_error();
  write_all(fd.get(), bytes);
  if (::fsync(fd.get()) != 0) throw errno_error();
  fd.close_checked();
  fsync_path(p.parent_path(), O_RDONLY | O_DIRECTORY);
}

// A copy of the regular file `from` at `to` (replaced). Like the renames of the other steps it is not
// flushed one by one: the journal and the mark are, and a copy is only ever used under a name of its own
// once it is complete.
void copy_whole(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw io_error(ec);
}

// Puts the file `from` at `to`, replacing what is there, in one rename; across file systems a copy is made
// at `via` (beside `to`) and renamed over it, and `from` stays.
void put(const fs::path& from, const fs::path& to, const fs::path& via) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw errno_error();
  copy_whole(from, via);
  if (::rename(via.c_str(), to.c_str()) != 0) {
    AppError e = errno_error();
    ::unlink(via.c_str());
    throw e;
  }
}

// Keeps the file at `from` as `kept`: a second name for it, or a complete copy (made under a name of its
// own, then renamed) where the file system takes no hard link across the two folders.
void keep_original(const fs::path& from, const fs::path& kept) {
  if (::link(from.c_str(), kept.c_str()) == 0) return;
  if (errno == ENOENT || errno == EEXIST) throw errno_error();
  fs::path part = kept;
  part += ".part";
  copy_whole(from, part);
  if (::rename(part.c_str(), kept.c_str()) != 0) throw errno_error();
}

std::string escape(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\')
      out += '\\';
    else if (text[i] == 'n')
      out += '\n';
    else
      return std::nullopt;
  }
  return out;
}

// A path below the app data folder: relative, without "." or ".." components.
bool is_plain_relative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const fs::path& part : rel)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

RestoreProbe& probe_slot() {
  static RestoreProbe probe;
  return probe;
}

}  // namespace

RestoreJournal::RestoreJournal(fs::path folder, fs::path app_dir)
    : folder_(std::move(folder)), app_dir_(std::move(app_dir)) {
  const std::string name = folder_.filename().string();
  tag_ = name.substr(name.size() > 36 ? name.size() - 36 : 0, 8);
}

fs::path RestoreJournal::staged(std::size_t i) const {
  return folder_ / "staging" / "app_data" / steps_[i].rel;
}

fs::path RestoreJournal::kept(std::size_t i) const {
  return folder_ / "originals" / std::to_string(i);
}

fs::path RestoreJournal::beside(std::size_t i) const {
  return target(i).parent_path() / (".corvane-restore-" + tag_ + "-" + std::to_string(i) + ".tmp");
}

void RestoreJournal::write() const {
  std::string text(kHeader);
  for (const Step& s : steps_) {
    text += static_cast<char>(s.kind);
    text += ' ';
    text += escape(s.rel.native());
    text += '\n';
  }
  text += "end " + std::to_string(steps_.size()) + "\n";
  write_durably(folder_ / std::string(kJournal), text);
}

void RestoreJournal::run(std::size_t i) const {
  const Step& s = steps_[i];
  const fs::path t = target(i);
  switch (s.kind) {
    case Kind::Remove: {
      const fs::path k = kept(i);
      if (::rename(t.c_str(), k.c_str()) == 0) return;
      int err = errno;
      if (err == ENOENT) return;  // gone meanwhile
      if (err == EXDEV) {
        // The app data folder is a mount point of its own: a complete copy first, then the file goes.
        keep_original(t, k);
        if (::unlink(t.c_str()) == 0) return;
        err = errno;
      }
      log::warn(kLog, "a file not in the backup could not be removed: " + shown_path(t.native()) + ": " +
                          os_error_text(err));
      return;
    }
    case Kind::MakeFolder: {
      if (::mkdir(t.c_str(), 0755) == 0) return;
      struct stat st {};
      if (errno == EEXIST && ::stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      throw errno_error();
    }
    case Kind::Replace: {
      struct stat st {};
      if (exists_no_follow(t, &st)) {
        if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR);
        keep_original(t, kept(i));
        if (S_ISREG(st.st_mode)) ::chmod(staged(i).c_str(), st.st_mode & 07777);
      }
      put(staged(i), t, beside(i));
      return;
    }
    case Kind::Create:
      put(staged(i), t, beside(i));
      return;
  }
}

void RestoreJournal::commit() const {
  write_durably(folder_ / std::string(kCommitted), "");
}

bool RestoreJournal::undo() const noexcept {
  bool ok = true;
  for (std::size_t i = steps_.size(); i-- > 0;) {
    const Step& s = steps_[i];
    try {
      const fs::path t = target(i);
      switch (s.kind) {
        case Kind::Remove:
        case Kind::Replace: {
          ::unlink(beside(i).c_str());
          // Without a kept original the step never took the file away: it is where it was.
          const fs::path k = kept(i);
          if (exists_no_follow(k)) put(k, t, beside(i));
          break;
        }
        case Kind::Create: {
          ::unlink(beside(i).c_str());
          // Nothing was there when the restore began: what is there now is the restore's.
          struct stat st {};
          if (exists_no_follow(t, &st) && !S_ISDIR(st.st_mode) && ::unlink(t.c_str()) != 0)
            throw errno_error();
          break;
        }
        case Kind::MakeFolder:
          ::rmdir(t.c_str());  // stays when something else was put in it meanwhile
          break;
      }
    } catch (const std::exception& e) {
      ok = false;
      log::error(kLog, "a file could not be put back after an unfinished restore: " +
                           shown_path(target(i).native()) + ": " + e.what());
    }
  }
  return ok;
}

void RestoreJournal::forget() const {
  const fs::path j = folder_ / std::string(kJournal);
  if (::unlink(j.c_str()) != 0 && errno != ENOENT) throw errno_error();
}

std::optional<RestoreJournal> RestoreJournal::read(const fs::path& folder, const fs::path& app_dir) {
  const fs::path j = folder / std::string(kJournal);
  if (!exists_no_follow(j)) return std::nullopt;
  const std::string text = read_file(j);
  const std::size_t end = text.rfind("\nend ");
  if (!text.starts_with(kHeader) || end == std::string::npos || !text.ends_with('\n')) return std::nullopt;
  RestoreJournal journal(folder, app_dir);
  auto bad = [&] {
    return io_error_text("the journal of a restore makes no sense: " + shown_path(j.native()));
  };
  std::size_t at = kHeader.size();
  while (at < end + 1) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    if (line.size() < 3 || line[1] != ' ') throw bad();
    const auto kind = static_cast<Kind>(line[0]);
    if (kind != Kind::Remove && kind != Kind::MakeFolder && kind != Kind::Replace && kind != Kind::Create)
      throw bad();
    auto rel = unescape(line.substr(2));
    if (!rel || !is_plain_relative(*rel)) throw bad();
    journal.add(kind, std::move(*rel));
  }
  const std::string_view count = std::string_view(text).substr(end + 5, text.size() - end - 6);
  // Cut short while it was written: no step had run.
  if (count != std::to_string(journal.steps_.size())) return std::nullopt;
  return journal;
}

bool RestoreJournal::committed(const fs::path& folder) {
  return exists_no_follow(folder / std::string(kCommitted));
}

std::string restore_folder_prefix(const fs::path& app_dir) {
  return "." + app_dir.filename().string() + ".restore-";
}

void set_restore_probe(RestoreProbe probe) {
  probe_slot() = std::move(probe);
}

void restore_probe(std::string_view event, const fs::path& rel, std::size_t n) {
  if (const RestoreProbe& p = probe_slot()) p(event, rel, n);
}

}  // namespace corvane
