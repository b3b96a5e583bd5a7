#include "services/notes/recycle_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::services::recycle_service";

// Commands run from the shell, corvane-invoke and tests, possibly at once: each read-change-write
// of recycle.json holds this lock.
std::mutex& recycle_mutex() {
  static std::mutex m;
  return m;
}

fs::path recycle_path() {
  return app_data_dir() / "recycle.json";
}

std::vector<RecycleItem> read_items() {
  const fs::path path = recycle_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw io_error_text("stream did not contain valid UTF-8");
  try {
    return json::from_str<std::vector<RecycleItem>>(text);
  } catch (const json::Error& e) {
    throw json_error(e.message());
  }
}

void write_items(const std::vector<RecycleItem>& items) {
  write_file_atomic(recycle_path(), recycle_file_text(items));
}

// Removes the first entry with `id` from `items`; the file path it named, or nothing when no entry
// has the id.
std::optional<std::string> take_item(std::vector<RecycleItem>& items, const std::string& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const RecycleItem& i) { return i.id == id; });
  if (it == items.end()) return std::nullopt;
  std::string file = std::move(it->file_path);
  items.erase(it);
  return file;
}

// The program's own stores in the app data folder (this list, settings, session, backup settings and
// the databases with their side files): an entry naming one never deletes it.
bool is_app_store(const fs::path& file_path, const fs::path& app_dir) {
  const fs::path file = file_path.lexically_normal();
  if (file.parent_path() != (app_dir / "").lexically_normal().parent_path()) return false;
  const std::string name = file.filename().string();
  for (std::string_view store : {"recycle.json", "settings.json", "auth.json", "backup_config.json"})
    if (name == store) return true;
  for (std::string_view suffix : {".db", ".db-wal", ".db-shm", ".db-journal"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// Deletes an entry's file when it lies inside the app data folder and is none of its stores; any
// failure is ignored.
void remove_entry_file(const std::string& file_path, const fs::path& app_dir) {
  if (file_path.empty() || !is_inside_app_dir(file_path, app_dir)) return;
  // The words of the path do not tell where it leads: a folder on the way may be a link to anywhere. The
  // file goes by its folder resolved, which must lie inside the resolved app data folder (a link that is
  // the file itself is removed, not what it names).
  const fs::path path = file_path;
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return;  // no such folder: no such file
  const fs::path root = fs::canonical(app_dir, ec);
  if (ec) return;
  const fs::path resolved = folder / path.filename();
  if (!is_inside_app_dir(resolved, root)) {
    log::warn(kLog, "recycle entry file leads out of the app data folder through a link, kept: " + file_path);
    return;
  }
  if (is_app_store(file_path, app_dir) || is_app_store(resolved, root)) {
    log::warn(kLog, "recycle entry names a store of the app data folder, kept: " + file_path);
    return;
  }
  try {
    remove_file_if_exists(resolved);
  } catch (const AppError& e) {
    log::warn(kLog, "recycle entry file not removed: " + e.to_text());
  }
}

AppError not_found() {
  return app_error("NOT_FOUND", "Item not found in recycle bin");
}

}  // namespace

std::vector<RecycleItem> load_recycle_items() {
  std::lock_guard lock(recycle_mutex());
  return read_items();
}

std::vector<RecycleItem> sort_recycle_items(std::vector<RecycleItem> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const RecycleItem& a, const RecycleItem& b) { return a.deleted_at > b.deleted_at; });
  return items;
}

void delete_recycle_item(const std::string& id) {
  std::lock_guard lock(recycle_mutex());
  std::vector<RecycleItem> items = read_items();
  std::optional<std::string> file = take_item(items, id);
  if (!file) throw not_found();
  const fs::path app_dir = app_data_dir();
  // The list goes first: a failed write leaves both the entry and its file in place.
  write_items(items);
  remove_entry_file(*file, app_dir);
}

void restore_recycle_item(const std::string& id) {
  std::vector<RecycleItem> items = load_recycle_items();
  auto it = std::find_if(items.begin(), items.end(), [&](const RecycleItem& i) { return i.id == id; });
  if (it == items.end()) throw not_found();
  if (it->item_type == "category" || it->item_type == "article")
    throw app_error("UNSUPPORTED", "Cannot restore '" + it->item_type + "' items: module removed");
  throw app_error("UNSUPPORTED", "Restore is not supported for content type '" + it->item_type + "'");
}

std::optional<int64_t> recycle_age_days(std::string_view deleted_at, UtcTime now) {
  std::optional<UtcTime> t = parse_rfc3339(deleted_at);
  if (!t) return std::nullopt;
  // Seconds and nanoseconds apart, so that dates far in the past cannot overflow.
  int64_t secs = now.secs - t->secs;
  int64_t nanos = static_cast<int64_t>(now.nanos) - static_cast<int64_t>(t->nanos);
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  if (secs < 0 && nanos > 0) secs += 1;  // whole seconds toward zero
  return secs / 86400;
}

uint64_t cleanup_expired_items(uint32_t recycle_days, UtcTime now) {
  std::lock_guard lock(recycle_mutex());
  std::vector<RecycleItem> items = read_items();
  std::vector<std::string> expired;
  for (const RecycleItem& item : items) {
    std::optional<int64_t> days = recycle_age_days(item.deleted_at, now);
    if (days && *days >= static_cast<int64_t>(recycle_days)) expired.push_back(item.id);
  }
  if (expired.empty()) return 0;
  // Each expired id removes the first entry that has it, as one delete per id would.
  std::vector<std::string> files;
  for (const std::string& id : expired)
    if (std::optional<std::string> file = take_item(items, id)) files.push_back(std::move(*file));
  try {
    const fs::path app_dir = app_data_dir();
    write_items(items);
    for (const std::string& file : files) remove_entry_file(file, app_dir);
  } catch (const AppError& e) {
    // A failed removal does not end the pass; the expired entries still count.
    log::warn(kLog, "expired recycle entries not removed: " + e.to_text());
  }
  return expired.size();
}

uint64_t cleanup_expired_items(uint32_t recycle_days) {
  return cleanup_expired_items(recycle_days, UtcTime::now());
}

std::string recycle_file_text(const std::vector<RecycleItem>& items) {
  return json::dump(json::to_value(items), true);
}

bool is_inside_app_dir(const fs::path& file_path, const fs::path& app_dir) {
  if (!file_path.is_absolute()) return false;
  auto f = file_path.begin();
  for (auto a = app_dir.begin(); a != app_dir.end(); ++a, ++f) {
    if (a->empty() && std::next(a) == app_dir.end()) break;  // a trailing "/" of the folder
    if (f == file_path.end() || *f != *a) return false;
  }
  for (; f != file_path.end(); ++f)
    if (*f == "..") return false;
  return true;
}

}  // namespace corvane
