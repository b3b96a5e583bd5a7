/*
 * Finds out from a release manifest whether a newer version exists, and later writes and starts
 * its installer. Building the plugin validates the configured endpoint, so a check never contacts
 * a refused one. The check turns the manifest into an update handle, whose URL and signature the
 * download flow uses to fetch and verify the file. Installing comes last, with bytes the caller
 * has already verified, since no signature is checked here. The environment supplies the key, the
 * current version and optional replacements for spawning and exiting.
 */
#include "updater/updater_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/app_handle.hpp"
#include "updater/semver.hpp"
#include "updater/signature.hpp"
#include "updater/update_files.hpp"
#include "updater/update_flow.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"

namespace corvane {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_http_url(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  try {
    build_request_url(url);
  } catch (const HttpError&) {
    return false;
  }
  return true;
}

// https anywhere; plain http only to this machine.
bool endpoint_allowed(std::string_view url) {
  if (!is_http_url(url)) return false;
  const std::string lower = ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  std::string_view rest = std::string_view(lower).substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before '@' is user information, not the host. Without this refusal the authority
  // "localhost:80@other" would be cut at its last colon and pass as "localhost".
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.rfind(':'));
  return host == "127.0.0.1" || host == "localhost";
}

// A missing key and a value of another type look the same to the caller: both give nothing.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns nothing on success and the system's error text on failure, the same convention as the
// environment's spawn hook.
std::optional<std::string> start_installer(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  // A session of its own: the installer outlives this program and its terminal.
  if (int rc = spawn_detached(program.string(), args, false); rc != 0) return os_error_text(rc);
  return std::nullopt;
}

}  // namespace

std::string UpdaterEnvironment::effective_pubkey() const {
  return pubkey ? *pubkey : std::string(builtin_updater_pubkey());
}

rt::Timers& UpdaterEnvironment::effective_timers() const {
  return timers ? *timers : rt::system_timers();
}

std::string_view updater_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

const UpdaterEnvironment& updater_environment(AppHandle& app) {
  auto env = app.state<UpdaterEnvironment>();
  if (!env) throw TextError("the updater is not available in this program");
  // The local shared pointer ends here, so the reference is good only while the app keeps holding
  // the environment.
  return *env;
}

UpdaterPlugin UpdaterPlugin::build(const UpdaterEnvironment& env) {
  UpdaterPlugin p(env);
  const auto& config = env.config;
  if (config.is_object()) {
    auto it = config.find("endpoints");
    // Only the first endpoint counts: a first entry that is not a string is not skipped in favour
    // of a later one.
    if (it != config.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
      p.endpoint_ = (*it)[0].get<std::string>();
    auto w = config.find("windows");
    if (w != config.end() && w->is_object()) {
      auto m = w->find("installMode");
      if (m != w->end() && m->is_string()) p.install_mode_ = m->get<std::string>();
    }
  }
  if (p.endpoint_.empty()) throw TextError("the updater configuration names no endpoint");
  if (!endpoint_allowed(p.endpoint_))
    throw TextError("the update endpoint must be https (or http on 127.0.0.1): " + p.endpoint_);
  if (p.install_mode_.empty()) p.install_mode_ = "passive";
  return p;
}

std::optional<UpdateHandle> UpdaterPlugin::check() const {
  // Without a key no download could be verified, so the check ends before any request. The notice
  // is logged once per process, however many checks run.
  if (env_->effective_pubkey().empty()) {
    static std::once_flag once;
    std::call_once(once, [] { log::info(kUpdaterLogTarget, std::string(kUpdatesNotConfigured)); });
    return std::nullopt;
  }
  const HttpClient client = make_update_client(*env_);
  std::string body;
  bool too_large = false;
  HttpStreamResult result;
  try {
    result = client.stream(HttpRequest::get(endpoint_), [&](std::string_view chunk) {
      // Tested before appending, so the body never grows past the limit. The flag tells a transfer
      // stopped here from a complete one.
      if (body.size() + chunk.size() > kMaxManifestBytes) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
  } catch (const HttpError& e) {
    throw TextError(e.chain_text());
  }
  // Comes before the size test, so an oversized error page is reported by its status rather than
  // as a large manifest.
  if (!result.head.ok() && result.head.status != 0)
    throw TextError("the update endpoint answered with status: " + http_status_text(result.head.status));
  if (too_large) throw TextError("the release manifest is larger than 1 MiB");

  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw TextError(std::string("the release manifest is not valid JSON: ") + e.what());
  }
  if (!manifest.is_object()) throw TextError("the release manifest is not a JSON object");
  const auto version_text = optional_text(manifest, "version");
  if (!version_text) throw TextError("the release manifest names no version");
  const auto version = parse_semver(*version_text);
  if (!version) throw TextError("the release manifest's version is not a valid version: " + *version_text);
  // An equal or older version is no update, so a manifest never causes a downgrade; versions that
  // differ only in build metadata compare as equal.
  if (compare_semver(*version, env_->current_version) <= 0) return std::nullopt;

  // The URL and signature come from this platform's entry if there is one, otherwise from the
  // manifest's top level. Version, notes and date are read from the top level in both cases.
  const nlohmann::json* entry = &manifest;
  auto platforms = manifest.find("platforms");
  const std::string key(updater_platform_key());
  if (platforms != manifest.end() && platforms->is_object() && platforms->contains(key))
    entry = &(*platforms)[key];
  UpdateHandle h;
  h.version = *version_text;
  h.notes = optional_text(manifest, "notes");
  h.pub_date = optional_text(manifest, "pub_date");
  auto url = entry->is_object() ? optional_text(*entry, "url") : std::nullopt;
  auto signature = entry->is_object() ? optional_text(*entry, "signature") : std::nullopt;
  if (!url || !signature) throw TextError("the release manifest has no installer for " + key);
  // Looser than the endpoint rule: plain http to any host passes, because the downloaded file is
  // accepted by its signature and not by its source.
  if (!is_http_url(*url))
    throw TextError("the release manifest's installer URL is not http or https: " + *url);
  h.download_url = *url;
  h.signature = *signature;
  return h;
}

void UpdaterPlugin::install(const UpdateHandle& update, std::string_view bytes) const {
  // The version becomes part of a file name below. The SemVer grammar has no '/', so a valid one
  // cannot lead out of the update folder.
  if (!parse_semver(update.version)) throw TextError("not a valid version: " + update.version);
  const std::filesystem::path folder = update_folder(*env_);
  ensure_private_update_folder(folder);
  // The shared prefix lets tidy_update_folder remove this file during a later run for another
  // version.
  const std::filesystem::path path = folder / ("corvane-update-" + update.version + "-install.run");
  // A leftover of an earlier try goes first; the new file is ours alone (never a link planted there).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw TextError(os_error_text(errno));
  UniqueFd fd(open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, 0700));
  // The umask may have taken bits from the mode given to open: with 0177, 0700 would become 0600
  // and the file could not be executed.
  if (::fchmod(fd.get(), 0700) != 0) throw TextError(os_error_text(errno));
  try {
    write_all(fd.get(), bytes);
  } catch (const AppError& e) {
    throw TextError(e.message);
  }
  // The descriptor must be closed before the start, since Linux refuses to execute a file that is
  // open for writing. Close errors count too, as they can report a failed write.
  if (::fsync(fd.get()) != 0 || !fd.close()) throw TextError(os_error_text(errno));

  // The installer asks nothing in every mode; it waits for this process to end before it replaces
  // the program, then starts the new one.
  const pid_t wait_pid = env_->wait_pid ? *env_->wait_pid : ::getpid();
  const std::vector<std::string> args = {
      "--quiet", "--nox11", "--", "--passive", "--wait-pid", std::to_string(wait_pid), "--relaunch"};
  // A spawn hook in the environment replaces the real start and receives the same path and
  // arguments.
  const auto error = env_->spawn ? env_->spawn(path, args) : start_installer(path, args);
  if (error) throw TextError("failed to start the installer: " + *error);
  log::info(kUpdaterLogTarget, "installer for " + update.version + " started, exiting");
  // Without an exit hook this returns with the program still running, while the installer goes on
  // waiting for the process id it was given.
  if (env_->exit) env_->exit(0);
}

}  // namespace corvane
