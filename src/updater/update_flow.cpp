#include "updater/update_flow.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "platform/app_handle.hpp"
#include "updater/signature.hpp"
#include "updater/update_files.hpp"
#include "updater/update_slot.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilePrefix = "corvane-update-";
constexpr uint32_t kMaxFailures = 7;  // the 8th failure ends the run
constexpr std::size_t kWriteSize = std::size_t{1} << 20;

std::optional<uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return n;
}

uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void wait_seconds(rt::Sleeper& sleeper, uint32_t secs) {
  sleeper.sleep_for(std::chrono::seconds(secs), std::stop_token{});
}

// One run per version at a time: within this process by a set of versions under way, across
// processes by an advisory lock on "corvane-update-{version}.lock" in the update folder.
class RunGuard {
 public:
  static std::optional<RunGuard> acquire(const fs::path& folder, const std::string& version) {
    {
      std::lock_guard lk(mu());
      if (!active().insert(version).second) return std::nullopt;
    }
    RunGuard g(version);
    try {
      g.fd_ = UniqueFd(
          open_nofollow(folder / (std::string(kFilePrefix) + version + ".lock"), O_RDWR | O_CREAT, 0600));
    } catch (...) {
      return std::nullopt;  // g releases the version
    }
    if (::flock(g.fd_.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return g;
  }
  RunGuard(RunGuard&& o) noexcept : version_(std::move(o.version_)), fd_(std::move(o.fd_)) {
    o.version_.clear();
  }
  ~RunGuard() {
    if (version_.empty()) return;
    std::lock_guard lk(mu());
    active().erase(version_);
  }

 private:
  explicit RunGuard(std::string v) : version_(std::move(v)) {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& active() {
    static std::set<std::string> s;
    return s;
  }
  std::string version_;
  UniqueFd fd_;
};

// Removes every "corvane-update-*" file that does not belong to `version`. Errors are ignored.
void tidy_update_folder(const fs::path& folder, const std::string& version) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(kFilePrefix) && name.find(version) == std::string::npos)
      ::unlink(it->path().c_str());
  }
}

}  // namespace

fs::path update_folder(const UpdaterEnvironment& env) {
  if (env.update_folder) return *env.update_folder;
  fs::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && *cache && fs::path(cache).is_absolute())
    base = cache;
  else if (home && *home)
    base = fs::path(home) / ".cache";
  else
    throw TextError("cannot determine the cache folder (neither XDG_CACHE_HOME nor HOME is set)");
  return base / "corvane-updater";
}

fs::path partial_update_path(const UpdaterEnvironment& env, std::string_view version) {
  return update_folder(env) / (std::string(kFilePrefix) + std::string(version) + ".exe.partial");
}

fs::path update_installer_path(const UpdaterEnvironment& env, std::string_view version) {
  return update_folder(env) / (std::string(kFilePrefix) + std::string(version) + ".exe");
}

void ensure_private_update_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) throw TextError(os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw TextError(os_error_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw TextError(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    throw TextError("the update folder " + folder.string() + " is not a private folder of this user");
}

HttpClient make_update_client(const UpdaterEnvironment& env) {
  HttpClientOptions o;
  o.user_agent = std::string(kUpdaterUserAgent);
  o.connect_timeout = env.connect_timeout;
  o.low_speed_limit = 1;
  o.low_speed_time = env.low_speed_time;
  try {
    return HttpClient(std::move(o));
  } catch (const HttpError& e) {
    throw TextError(e.chain_text());
  }
}

void download_with_resume(const HttpClient& client, const std::string& url, const fs::path& partial,
                          rt::Sleeper& sleeper) {
  // The length probe: once per run, never retried.
  std::optional<uint64_t> total;
  try {
    const HttpResponse head = client.request(HttpRequest::head(url));
    if (auto cl = head.headers.get("Content-Length")) total = parse_content_length(*cl);
  } catch (const HttpError&) {
  }

  uint32_t failures = 0;
  while (true) {
    const uint64_t size = file_size_or_zero(partial);
    uint64_t offset = 0;
    if (total) {
      if (size == *total) return;
      if (size > *total)
        ::unlink(partial.c_str());
      else
        offset = size;
    } else if (size > 0) {
      ::unlink(partial.c_str());
    }

    HttpRequest req = HttpRequest::get(url);
    if (offset > 0) req.range = ByteRange{offset, std::nullopt};

    bool got_head = false;
    int status = 0;
    UniqueFd file;
    std::optional<std::string> open_error, error;
    // Pieces are gathered into writes of about 1 MiB; whatever arrived is written before the attempt
    // ends, so a broken body resumes after its last received byte.
    std::string pending;
    auto flush = [&] {
      if (pending.empty() || error) return !error;
      try {
        write_all(file.get(), pending);
      } catch (const AppError& e) {
        error = e.message;
      }
      pending.clear();
      return !error;
    };
    try {
      client.stream(
          req,
          [&](std::string_view chunk) {
            pending.append(chunk);
            return pending.size() < kWriteSize || flush();
          },
          [&](const HttpResponseHead& h) {
            got_head = true;
            status = h.status;
            if (!h.ok()) return false;
            const int mode = (status == 206 && offset > 0) ? O_APPEND : O_TRUNC;
            try {
              file = UniqueFd(open_nofollow(partial, O_WRONLY | O_CREAT | mode, 0600));
            } catch (const TextError& e) {
              open_error = e.text;
              return false;
            }
            return true;
          });
    } catch (const HttpError& e) {
      if (!got_head) {
        if (++failures > kMaxFailures) throw TextError("download failed: " + e.chain_text());
        wait_seconds(sleeper, 2 * failures);
        continue;
      }
      if (!error) error = e.chain_text();
    }
    if (!got_head) {
      // Cancelled before any head: nothing arrived, as with a failed send.
      if (++failures > kMaxFailures) throw TextError("download failed: no response");
      wait_seconds(sleeper, 2 * failures);
      continue;
    }
    if (status < 200 || status > 299)
      throw TextError("download failed with status: " + http_status_text(status));
    if (open_error) throw TextError("open partial file failed: " + *open_error);
    const std::optional<std::string> body_error = error;
    error.reset();
    flush();
    if (!error) error = body_error;
    if (!file.close() && !error) error = os_error_text(errno);
    if (!error) return;
    ++failures;
    log::warn(kUpdaterLogTarget,
              "update download interrupted (attempt " + std::to_string(failures) + "): " + *error);
    if (failures > kMaxFailures) throw TextError("download failed after retries: " + *error);
    wait_seconds(sleeper, 2 * failures);
  }
}

void check_and_download_update(AppHandle& app) {
  const UpdaterEnvironment& env = updater_environment(app);
  auto slot = app.state<UpdateSlot>();
  if (!slot) throw TextError("the updater is not available in this program");

  const UpdaterPlugin plugin = UpdaterPlugin::build(env);
  const std::optional<UpdateHandle> update = plugin.check();
  if (!update) {
    log::info(kUpdaterLogTarget, "already up to date");
    return;
  }
  const std::string& version = update->version;
  log::info(kUpdaterLogTarget, "new version available: " + version + ", downloading silently...");

  const fs::path folder = update_folder(env);
  ensure_private_update_folder(folder);
  const auto guard = RunGuard::acquire(folder, version);
  if (!guard) {
    log::info(kUpdaterLogTarget, "update " + version + " is already being downloaded");
    return;
  }
  tidy_update_folder(folder, version);

  const fs::path installer = update_installer_path(env, version);
  struct stat st {};
  if (::lstat(installer.c_str(), &st) != 0) {
    const fs::path partial = partial_update_path(env, version);
    const HttpClient client = make_update_client(env);
    download_with_resume(client, update->download_url, partial, env.effective_sleeper());
    if (::rename(partial.c_str(), installer.c_str()) != 0) throw TextError(os_error_text(errno));
  }
  const std::string bytes = read_file_nofollow(installer);
  try {
    verify_update_signature(bytes, update->signature, env.effective_pubkey());
  } catch (const TextError&) {
    ::unlink(installer.c_str());
    throw;
  }

  slot->with_lock([&](std::optional<PendingUpdate>& content) {
    content = PendingUpdate{*update, installer};
  });
  log::info(kUpdaterLogTarget, "update " + version + " downloaded and verified, waiting for user confirm");
  try {
    app.emit(kUpdateReadyEvent, PendingUpdateInfo{version, update->notes.value_or("")}.to_json());
  } catch (...) {
  }
}

namespace {

void run_logged(AppHandle& app, std::string_view failure_prefix) {
  try {
    check_and_download_update(app);
  } catch (const TextError& e) {
    log::warn(kUpdaterLogTarget, std::string(failure_prefix) + e.text);
  } catch (const std::exception& e) {
    log::warn(kUpdaterLogTarget, std::string(failure_prefix) + e.what());
  }
}

}  // namespace

void auto_update_task(AppHandle& app) {
  // The environment is looked up here, so that a program without an updater starts no task at all.
  std::shared_ptr<UpdaterEnvironment> env = app.state<UpdaterEnvironment>();
  if (!env) {
    log::warn(kUpdaterLogTarget, "update check failed: the updater is not available in this program");
    return;
  }
  rt::spawn_blocking([&app, env] {
    env->effective_sleeper().sleep_for(std::chrono::seconds(15), std::stop_token{});
    run_logged(app, "update check failed: ");
  });
}

void manual_update_task(AppHandle& app) {
  rt::spawn_blocking([&app] { run_logged(app, "manual update download failed: "); });
}

}  // namespace corvane
