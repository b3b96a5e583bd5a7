#pragma once
// The recycle bin of the note workspace: the entries of recycle.json in the app data folder, listed,
// deleted for good (with the file an entry names) and purged after `recycle_days`. Every call reads
// the file afresh; one process-wide lock serialises each read-change-write of the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"
#include "utils/rfc3339.hpp"

namespace corvane {

struct RecycleItem {
  std::string id;
  std::string item_type;
  std::string original_id;
  std::string title;
  std::string content;
  std::string file_path;
  std::string metadata;
  std::string deleted_at;
  bool operator==(const RecycleItem&) const = default;
};

// The entries of recycle.json in file order; an empty list when the file is missing. IO_ERROR when
// it cannot be read or is not UTF-8, JSON_ERROR when it is not a list of complete entries.
std::vector<RecycleItem> load_recycle_items();

// The entries sorted for the front end: by `deleted_at` text, greatest first; equal texts keep
// their file order.
std::vector<RecycleItem> sort_recycle_items(std::vector<RecycleItem> items);

// Removes the first entry with this id and then the file it names (when that file lies inside the
// app data folder). NOT_FOUND "Item not found in recycle bin" when no entry has the id.
void delete_recycle_item(const std::string& id);

// Always fails: NOT_FOUND for an unknown id, UNSUPPORTED for every content type.
[[noreturn]] void restore_recycle_item(const std::string& id);

// Removes every entry that is at least `recycle_days` whole days old at `now` (entries whose
// `deleted_at` does not parse never expire) with one read and one write of the file, then their
// files. Answers the number of expired entries.
uint64_t cleanup_expired_items(uint32_t recycle_days, UtcTime now);
uint64_t cleanup_expired_items(uint32_t recycle_days);

// Whole days from `deleted_at` to `now` (toward zero; negative for a future date), or nothing when
// `deleted_at` is not an RFC 3339 date-time.
std::optional<int64_t> recycle_age_days(std::string_view deleted_at, UtcTime now);

// recycle.json as written: two-space pretty JSON, "[]" when empty, no final line break.
std::string recycle_file_text(const std::vector<RecycleItem>& items);

// Whether `file_path` is an absolute path below `app_dir` that does not step out through "..".
bool is_inside_app_dir(const std::filesystem::path& file_path, const std::filesystem::path& app_dir);

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::RecycleItem> {
  static constexpr std::string_view name = "RecycleItem";
  static const auto& fields() {
    using T = corvane::RecycleItem;
    static const auto f =
        std::make_tuple(json::field("id", &T::id), json::field("item_type", &T::item_type),
                        json::field("original_id", &T::original_id), json::field("title", &T::title),
                        json::field("content", &T::content), json::field("file_path", &T::file_path),
                        json::field("metadata", &T::metadata), json::field("deleted_at", &T::deleted_at));
    return f;
  }
};
