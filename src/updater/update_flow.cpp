#include "updater/update_flow.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <future>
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
  // Never destroyed: a download still ending on a pool thread while the process exits lets go of its
  // version after the exit handlers have run.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::set<std::string>& active() {
    static auto* s = new std::set<std::string>;
    return *s;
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

namespace {

// One download run: the attempts made so far and what comes after the last.
struct DownloadRun {
  std::shared_ptr<const HttpClient> client;
  std::string url;
  fs::path partial;
  rt::Timers* timers = nullptr;
  std::optional<uint64_t> total;  // from the length probe
  uint32_t failures = 0;
  std::function<void(std::exception_ptr)> done;
};

// One attempt from where the partial file ends. True when the file is complete; false after a
// failure that is tried again (counted in `failures`); TextError when the run fails.
bool download_attempt(DownloadRun& run) {
  const HttpClient& client = *run.client;
  const fs::path& partial = run.partial;
  uint32_t& failures = run.failures;
  const uint64_t size = file_size_or_zero(partial);
  uint64_t offset = 0;
  if (run.total) {
    if (size == *run.total) return true;
    if (size > *run.total)
      ::unlink(partial.c_str());
    else
      offset = size;
  } else if (size > 0) {
    ::unlink(partial.c_str());
  }

  HttpRequest req = HttpRequest::get(run.url);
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
      return false;
    }
    if (!error) error = e.chain_text();
  }
  if (!got_head) {
    // Cancelled before any head: nothing arrived, as with a failed send.
    if (++failures > kMaxFailures) throw TextError("download failed: no response");
    return false;
  }
  if (status < 200 || status > 299)
    throw TextError("download failed with status: " + http_status_text(status));
  if (open_error) throw TextError("open partial file failed: " + *open_error);
  const std::optional<std::string> body_error = error;
  error.reset();
  flush();
  if (!error) error = body_error;
  if (!file.close() && !error) error = os_error_text(errno);
  if (!error) return true;
  ++failures;
  log::warn(kUpdaterLogTarget,
            "update download interrupted (attempt " + std::to_string(failures) + "): " + *error);
  if (failures > kMaxFailures) throw TextError("download failed after retries: " + *error);
  return false;
}

// Attempts until the file is complete or the run fails. Between attempts the run waits 2 s times the
// failures so far on a timer, holding no thread; the next attempt runs on the blocking pool.
void continue_download(const std::shared_ptr<DownloadRun>& run) {
  try {
    if (download_attempt(*run)) return run->done(nullptr);
  } catch (...) {
    return run->done(std::current_exception());
  }
  run->timers->after(std::chrono::seconds(2 * run->failures),
                     [run] { rt::spawn_blocking([run] { continue_download(run); }); });
}

}  // namespace

void download_with_resume(std::shared_ptr<const HttpClient> client, std::string url, fs::path partial,
                          rt::Timers& timers, std::function<void(std::exception_ptr)> done) {
  auto run = std::make_shared<DownloadRun>();
  run->client = std::move(client);
  run->url = std::move(url);
  run->partial = std::move(partial);
  run->timers = &timers;
  run->done = std::move(done);
  // The length probe: once per run, never retried.
  try {
    const HttpResponse head = run->client->request(HttpRequest::head(run->url));
    if (auto cl = head.headers.get("Content-Length")) run->total = parse_content_length(*cl);
  } catch (const HttpError&) {
  }
  continue_download(run);
}

namespace {

// After the download: the installer verified, kept as the pending update and announced.
void finish_update(AppHandle& app, const UpdateHandle& update, const fs::path& installer) {
  const UpdaterEnvironment& env = updater_environment(app);
  auto slot = app.state<UpdateSlot>();
  const std::string bytes = read_file_nofollow(installer);
  try {
    verify_update_signature(bytes, update.signature, env.effective_pubkey());
  } catch (const TextError&) {
    ::unlink(installer.c_str());
    throw;
  }

  slot->with_lock([&](std::optional<PendingUpdate>& content) { content = PendingUpdate{update, installer}; });
  log::info(kUpdaterLogTarget,
            "update " + update.version + " downloaded and verified, waiting for user confirm");
  try {
    app.emit(kUpdateReadyEvent, PendingUpdateInfo{update.version, update.notes.value_or("")}.to_json());
  } catch (...) {
  }
}

}  // namespace

void check_and_download_update(AppHandle& app, std::function<void(std::exception_ptr)> done) {
  try {
    const UpdaterEnvironment& env = updater_environment(app);
    auto slot = app.state<UpdateSlot>();
    if (!slot) throw TextError("the updater is not available in this program");

    const UpdaterPlugin plugin = UpdaterPlugin::build(env);
    const std::optional<UpdateHandle> update = plugin.check();
    if (!update) {
      log::info(kUpdaterLogTarget, "already up to date");
      return done(nullptr);
    }
    const std::string& version = update->version;
    log::info(kUpdaterLogTarget, "new version available: " + version + ", downloading silently...");

    const fs::path folder = update_folder(env);
    ensure_private_update_folder(folder);
    auto guard = std::make_shared<std::optional<RunGuard>>(RunGuard::acquire(folder, version));
    if (!*guard) {
      log::info(kUpdaterLogTarget, "update " + version + " is already being downloaded");
      return done(nullptr);
    }
    tidy_update_folder(folder, version);

    const fs::path installer = update_installer_path(env, version);
    struct stat st {};
    if (::lstat(installer.c_str(), &st) == 0) {
      finish_update(app, *update, installer);
      guard->reset();
      return done(nullptr);
    }
    const fs::path partial = partial_update_path(env, version);
    // The run guard stays held until the download has ended, through its waits, and is let go before
    // the end is reported: a run started from the report (or right after it) must not find the version
    // still being downloaded.
    download_with_resume(std::make_shared<const HttpClient>(make_update_client(env)), update->download_url,
                         partial, env.effective_timers(),
                         [&app, update = *update, partial, installer, guard, done](std::exception_ptr e) {
                           if (!e) {
                             try {
                               if (::rename(partial.c_str(), installer.c_str()) != 0)
                                 throw TextError(os_error_text(errno));
                               finish_update(app, update, installer);
                             } catch (...) {
                               e = std::current_exception();
                             }
                           }
                           guard->reset();
                           done(e);
                         });
  } catch (...) {
    done(std::current_exception());
  }
}

void check_and_download_update(AppHandle& app) {
  auto finished = std::make_shared<std::promise<void>>();
  auto result = finished->get_future();
  check_and_download_update(app, [finished](std::exception_ptr e) {
    if (e)
      finished->set_exception(e);
    else
      finished->set_value();
  });
  result.get();
}

namespace {

// Runs one check on the blocking pool and logs a failure; the run's waits hold no thread.
void run_logged(AppHandle& app, std::string failure_prefix) {
  rt::spawn_blocking([&app, failure_prefix = std::move(failure_prefix)] {
    check_and_download_update(app, [failure_prefix](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const TextError& err) {
        log::warn(kUpdaterLogTarget, failure_prefix + err.text);
      } catch (const std::exception& err) {
        log::warn(kUpdaterLogTarget, failure_prefix + err.what());
      }
    });
  });
}

}  // namespace

void auto_update_task(AppHandle& app) {
  // The environment is looked up here, so that a program without an updater starts no task at all.
  std::shared_ptr<UpdaterEnvironment> env = app.state<UpdaterEnvironment>();
  if (!env) {
    log::warn(kUpdaterLogTarget, "update check failed: the updater is not available in this program");
    return;
  }
  env->effective_timers().after(std::chrono::seconds(15),
                                [&app, env] { run_logged(app, "update check failed: "); });
}

void manual_update_task(AppHandle& app) {
  run_logged(app, "manual update download failed: ");
}

}  // namespace corvane
