/*
 * Builds and serialises the error record, reads and writes files through raw descriptors, and
 * draws random text. Where a failed system call ends an operation, io_error turns its errno into
 * an AppError. write_file writes in place, while write_file_atomic goes through
 * write_file_atomic_with, which fills a locked temporary file beside the target, flushes it and
 * then renames it. Both pass their bytes through write_all_to, where a simulated disk shared by
 * the whole process can cut a write short.
 */
#include "utils/error.hpp"
#include "utils/fd.hpp"

#include <algorithm>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "utils/json.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The text is rebuilt in what_ at each call, so a returned pointer holds only until the next call
// or the end of the object. Building it can throw for lack of memory, which a noexcept function
// must not let out; hence the fixed text.
const char* AppError::what() const noexcept {
  try {
    what_ = to_text();
    return what_.c_str();
  } catch (...) {
    return "AppError";
  }
}

AppError app_error(std::string_view code, std::string_view message) {
  return AppError(std::string(code), std::string(message));
}

std::string os_error_text(int err) {
  return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")";
}

AppError io_error(const std::error_code& ec) {
  // In these two categories the value is an errno, so it can be shown with its number. The numbers
  // of other categories mean something else, and only their message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return AppError("IO_ERROR", os_error_text(ec.value()));
  return AppError("IO_ERROR", ec.message());
}

AppError io_error(const fs::filesystem_error& e) {
  return io_error(e.code());
}
AppError io_error_text(std::string text) {
  return AppError("IO_ERROR", std::move(text));
}
AppError sqlite_error(std::string text) {
  return AppError("SQLITE_ERROR", std::move(text));
}
AppError json_error(std::string text) {
  return AppError("JSON_ERROR", std::move(text));
}

nlohmann::ordered_json app_error_to_value(const AppError& e) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["code"] = e.code;
  v["message"] = e.message;
  return v;
}

std::string app_error_json(const AppError& e) {
  return json::dump(app_error_to_value(e));
}

namespace {
// The link itself is examined, so a dangling link counts as existing. A path that cannot be
// examined counts as missing, which leaves the caller's next step to report the reason.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

fs::path app_data_dir() {
  fs::path base;
  // A relative XDG_DATA_HOME is ignored like an empty one, since it would make the folder depend
  // on the current directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    throw AppError("DIR_ERROR", "Cannot determine app data directory");
  }
  fs::path dir = base / "com.corvane.app";
  std::error_code ec;
  if (!exists_no_follow(dir)) {
    fs::create_directories(dir, ec);
    if (ec) throw io_error(ec);
  }
  return dir;
}

void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the bytes: of 100, 60 may go first, then p and left move on
    // and the last 40 follow. An interrupted call wrote nothing and is repeated as it was.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(std::error_code(errno, std::system_category()));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::size_t read_up_to(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw io_error(std::error_code(errno, std::system_category()));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its number as if
  // it were still open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

bool UniqueFd::close() noexcept {
  if (fd_ < 0) return true;
  // Ownership is given up before the close, so the destructor cannot close the number again after
  // a failure, when it may already belong to another file.
  return ::close(release()) == 0;
}

void UniqueFd::close_checked() {
  if (!close()) throw io_error(std::error_code(errno, std::system_category()));
}

namespace {

// The full file system that tests simulate (simulate_full_disk).
struct SimulatedDisk {
  // Guards folder and room together: the check of the folder and the deduction from room must be
  // one step when several threads write.
  std::mutex mu;
  fs::path folder;
  std::uint64_t room = 0;
};

SimulatedDisk& simulated_disk() {
  static SimulatedDisk disk;
  return disk;
}

// How many of `n` bytes fit on the simulated disk when they are written to `file`.
std::size_t simulated_room_for(const fs::path& file, std::size_t n) {
  SimulatedDisk& disk = simulated_disk();
  std::lock_guard lock(disk.mu);
  if (disk.folder.empty()) return n;
  // Compared part by part rather than as text, so that /a/bc is not taken to lie below /a/b. Both
  // paths must be in normal form for this.
  auto it = file.begin();
  for (const fs::path& part : disk.folder) {
    if (it == file.end() || *it != part) return n;
    ++it;
  }
  // With room 10, a first write of 6 leaves 4; a second write of 6 then gets 4 and leaves 0.
  const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(n, disk.room));
  disk.room -= fits;
  return fits;
}

// write_all, on the simulated disk when `file` lies below its folder.
void write_all_to(int fd, const fs::path& file, std::string_view bytes) {
  const std::size_t fits = simulated_room_for(file, bytes.size());
  // The part that fits is really written before the failure, so callers meet a half-written file
  // as they would on a full disk.
  write_all(fd, bytes.substr(0, fits));
  if (fits < bytes.size()) throw io_error(std::error_code(ENOSPC, std::system_category()));
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) ensure_dir(path.parent_path());
  // O_TRUNC empties an existing file at once, so a later failure leaves it with only what was
  // written so far.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error(std::error_code(errno, std::system_category()));
  try {
    write_all_to(fd, path.lexically_normal(), bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, so that a failed close is not followed by a second one. Some file
  // systems report a failed write only here.
  if (::close(fd) != 0) throw io_error(std::error_code(errno, std::system_category()));
}

namespace {

constexpr std::size_t kTempNameRandom = 8;
// The longest file name the file systems take.
constexpr std::size_t kNameMax = 255;

// The part of `target` that the names of its temporary files carry: all of it, unless the name would
// then be too long for the file system.
std::string_view temp_stem(std::string_view target) {
  // The two dots, 8 random characters and ".tmp" take 14 bytes, which leaves 241 for the stem: a
  // target name of 250 bytes is cut to 241 and the temporary name has exactly 255.
  return target.substr(0, std::min(target.size(), kNameMax - (1 + 1 + kTempNameRandom + 4)));
}

// ".{target}.{8 of a-z0-9}.tmp": the temporary files write_file_atomic makes for `target`.
bool is_temp_file_of(std::string_view entry, std::string_view target) {
  target = temp_stem(target);
  // For the target "a.json" head is 8, and a matching entry such as ".a.json.k3x9q0zt.tmp" has 8 +
  // 8 + 4 = 20 characters. The length is tested first, which keeps the index accesses after it in
  // range.
  const std::size_t head = 1 + target.size() + 1;
  if (entry.size() != head + kTempNameRandom + 4 || entry[0] != '.' ||
      entry.substr(1, target.size()) != target || entry[head - 1] != '.' || !entry.ends_with(".tmp"))
    return false;
  for (char c : entry.substr(head, kTempNameRandom))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Removes the temporary files of earlier writes of `target` that did not end (the writer was killed
// before its rename): they may hold whatever the file holds and would otherwise stay for good. A
// writer holds a lock on its temporary file until the rename, so one that is still writing (another
// process) keeps its file.
void remove_stale_temp_files(const fs::path& parent, const std::string& target) {
  // The clean-up is best effort: a folder that cannot be opened or listed does not stop the write
  // that follows.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
  // dir open for the openat and unlinkat calls below.
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (!listing) return;
  // Names are gathered first, so that the folder is not changed while it is being listed.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(listing))
    if (is_temp_file_of(e->d_name, target)) stale.emplace_back(e->d_name);
  ::closedir(listing);
  for (const std::string& name : stale) {
    // A matching name may belong to something else: O_NOFOLLOW refuses a symbolic link, and
    // O_NONBLOCK keeps the open from waiting on a pipe.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // The lock is tried without waiting; failure means a writer still holds it. A lock gained here
    // ends when fd closes at the end of the round.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

// Creates and locks a new temporary file for `path`; retried when a clean-up of another process took
// the name between the creation and the lock.
UniqueFd create_locked_temp_file(const fs::path& parent, const fs::path& path, unsigned mode, fs::path& tmp) {
  const std::string target = path.filename().string();
  for (int attempt = 0;; ++attempt) {
    tmp =
        parent / ("." + std::string(temp_stem(target)) + "." + random_alnum_string(kTempNameRandom) + ".tmp");
    // O_EXCL makes a name already in use an error instead of opening the file of another writer.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) throw io_error(std::error_code(errno, std::system_category()));
    struct stat st {};
    // This lock may wait for a clean-up that got there first. The link count is read only once the
    // lock is held, because from then on a clean-up can no longer remove the file.
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw io_error(std::error_code(err, std::system_category()));
    }
    // A link count of 0 means the name was removed before the lock was gained, so a new name is
    // tried. There are at most three attempts.
    if (st.st_nlink > 0 || attempt == 2) return fd;
  }
}

}  // namespace

void simulate_full_disk(const fs::path& folder, std::uint64_t room) {
  SimulatedDisk& disk = simulated_disk();
  std::lock_guard lock(disk.mu);
  disk.folder = folder.lexically_normal();
  disk.room = room;
}

void write_file_atomic_with(const fs::path& path, const std::function<void(const FileWrite&)>& fill,
                            unsigned mode) {
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  ensure_dir(parent);
  remove_stale_temp_files(parent, path.filename().string());
  fs::path tmp;
  UniqueFd fd = create_locked_temp_file(parent, path, mode, tmp);
  try {
    const fs::path tmp_normal = tmp.lexically_normal();
    // The writer refers to local variables here, so `fill` must not keep it beyond its own call.
    fill([&](std::string_view bytes) { write_all_to(fd.get(), tmp_normal, bytes); });
    // The umask may have reduced the mode given at creation, so it is set again in full. The flush
    // must come before the rename, or a crash could leave the new name on incomplete data.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
      throw io_error(std::error_code(errno, std::system_category()));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Renamed while still locked, so that no clean-up takes the file before it has its name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw io_error(std::error_code(err, std::system_category()));
  }
  if (!fd.close()) throw io_error(std::error_code(errno, std::system_category()));
  // The rename itself is made durable: without this a crash can bring back the old file.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  write_file_atomic_with(
      path, [bytes](const FileWrite& write) { write(bytes); }, mode);
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(std::error_code(errno, std::system_category()));
  std::string data;
  char buf[65536];
  while (true) {
    // Read until 0 bytes come back instead of relying on a reported size, so a file that grows
    // meanwhile or reports no size is still read to its end.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw io_error(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void remove_file_if_exists(const fs::path& path) {
  if (!exists_no_follow(path)) return;
  // Removes a symbolic link itself, not the file it points to.
  if (::unlink(path.c_str()) != 0) throw io_error(std::error_code(errno, std::system_category()));
}

void ensure_dir(const fs::path& path) {
  if (exists_no_follow(path)) return;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw io_error(ec);
}

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // The call may deliver fewer bytes than asked for, so p and n advance by what came.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error(std::error_code(errno, std::system_category()));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string random_alnum_string(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= 252) continue;  // 252 = 7 * 36: reject to stay unbiased
      // Byte 251 gives 251 % 36 = 35, the last symbol '9'. If 252 to 255 were let through, they
      // would map to 'a' to 'd' and make those four more frequent.
      out += kAlphabet[b % 36];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Puts the version 4 in the upper half of byte 6 (0xab becomes 0x4b); the next line sets the top
  // two bits of byte 8 to the variant 10 (0xff becomes 0xbf). The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace corvane
