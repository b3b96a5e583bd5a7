#pragma once
// The media files of notes below the app data folder: "media/{contentType}/{contentId}/{kind}/{file}".
// Names and relative paths that come from the front end are checked lexically before any file is
// touched; "/" and "\" both count as separators and "C:" as a drive prefix, whatever the platform.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "utils/runtime.hpp"

namespace corvane::notes {

// The log target of the file commands.
inline constexpr std::string_view kFileCommandsLog = "app_lib::commands::file_commands";

// The item folder app_data_dir()/media/{contentType}/{contentId}; creates nothing below the app data
// folder.
std::filesystem::path media_dir(std::string_view content_type, std::string_view content_id);
// "media/{}/{}/{}/{}", always joined with "/".
std::string media_relative_path(std::string_view content_type, std::string_view content_id,
                                std::string_view kind, std::string_view file_name);

// "audio", "video", "image" or "file", byte-exact.
bool is_media_kind(std::string_view kind);
// Refuses with INVALID (naming `key`) a value that is not exactly one plain file or folder name.
void check_name_arg(std::string_view key, std::string_view value);
// The components of a relative path below the app data folder ("." and empty ones dropped); INVALID
// (naming `key`) when it is absolute, has a drive prefix, a ".." component or a NUL.
std::vector<std::string> confined_relative_path(std::string_view key, std::string_view value);

// The lower-cased text after the last "." of the path's final component; nothing when the name has no
// "." (or only a leading one) or is not valid UTF-8. A name ending in "." gives "".
std::optional<std::string> path_extension(std::string_view path);
// The MIME type read_image reports for a relative path.
std::string_view image_mime_type(std::string_view relative_path);

// save_image / save_media: stores the decoded Base64 under `filename` in the kind folder.
std::string save_media_base64(std::string_view filename, std::string_view data_base64,
                              std::string_view content_type, std::string_view content_id,
                              std::string_view kind, bool image);
// copy_image_from_path / copy_media_from_path: copies `src_path` into the kind folder under
// "{ms}_{6 alnum}.{ext}".
std::string copy_media_from_path(const std::string& src_path, std::string_view content_type,
                                 std::string_view content_id, std::string_view kind, bool image,
                                 const rt::Clock& clock = rt::system_clock());
// read_image: "data:{mime};base64,{data}".
std::string read_image_data_url(std::string_view relative_path);
// delete_media_file: deletes the file and the folders its deletion leaves empty inside the item folder.
void delete_media_file(std::string_view content_type, std::string_view content_id,
                       std::string_view relative_path);

// ---- clean-up of unused media

// The names that a note's text still refers to (lower-cased bare file names). `jit` compiles the
// expressions to machine code (the interpreter otherwise; for comparison only).
std::unordered_set<std::string> referenced_media_names(std::string_view content, bool jit = true);

// Deletes a file as remove_file_if_exists does; replaceable so tests can make a deletion fail.
using FileRemover = std::function<void(const std::filesystem::path&)>;

// Deletes every media file of the item folder that the text no longer names, then the folders left
// empty; returns the number of files deleted. Symbolic links are never followed nor deleted.
std::uint32_t clean_unused_media(std::string_view content_type, std::string_view content_id,
                                 std::string_view content, const FileRemover& remove = {});

// Appends every non-folder entry below `dir` (depth first, listing order). Links are not followed:
// a symbolic link is not listed and not descended into.
void collect_files_recursive(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);
// Removes the empty folders below `dir`, then `dir` itself when it is empty.
void remove_empty_subdirs(const std::filesystem::path& dir);

}  // namespace corvane::notes
