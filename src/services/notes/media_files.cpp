/*
 * Stores, copies, reads and deletes the media files of notes, and supplies the path and name
 * checks those operations rest on. Saving and copying vet the names first, then get the kind
 * folder, write through a temporary file and hand back a "media/..." path joined with "/". Reading
 * and deleting take such a path back and split it into vetted components, which are appended to
 * the app data folder. Failures in decoding, reading, writing or copying are caught and rethrown
 * under a code that names the failed step. No state is kept between calls: everything lives in the
 * file system.
 */
#include "services/notes/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "services/notes/unicode_text.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace fs = std::filesystem;

namespace corvane::notes {

namespace {

// 65536 bytes: the most that copy_media_from_path holds in memory at a time, whatever the size of
// the source.
constexpr std::size_t kCopyChunk = 1u << 16;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The components of a path split at "/" and "\" (empty ones kept).
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is pushed too.
  // "a//b" gives "a", "", "b", and an empty path gives one empty component.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// One ASCII letter followed by ":" is enough, so "C:notes" counts as well as "C:/notes", while
// "1:x" does not.
bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string kind_label(bool image) {
  return image ? "image" : "media";
}

// Creates the folder, with any missing parents, on first use. The status is taken without
// following links, so a link already standing at that place counts as present and is left as it
// is.
fs::path kind_folder(std::string_view content_type, std::string_view content_id, std::string_view kind) {
  fs::path dir = media_dir(content_type, content_id) / std::string(kind);
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) throw io_error(ec);
  }
  return dir;
}

bool exists_following_links(const std::string& path) {
  // The system call reads the path only up to the first NUL, so without this test a shortened path
  // would be looked up instead.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

fs::path media_dir(std::string_view content_type, std::string_view content_id) {
  return app_data_dir() / "media" / std::string(content_type) / std::string(content_id);
}

std::string media_relative_path(std::string_view content_type, std::string_view content_id,
                                std::string_view kind, std::string_view file_name) {
  std::string out = "media/";
  out.append(content_type)
      .append("/")
      .append(content_id)
      .append("/")
      .append(kind)
      .append("/")
      .append(file_name);
  return out;
}

bool is_media_kind(std::string_view kind) {
  return kind == "audio" || kind == "video" || kind == "image" || kind == "file";
}

void check_name_arg(std::string_view key, std::string_view value) {
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // end before it. ":" is refused along with the separators, so a drive prefix cannot pass as a
  // name.
  if (value.empty() || value == "." || value == ".." ||
      value.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    throw app_error("INVALID", "Invalid " + std::string(key) + ": it must be a single file or folder name");
}

// Purely a check of the text: nothing is looked up on disk and links are not resolved. "a/./b//c"
// gives "a", "b", "c". Any ".." is refused, even in "a/../b", which would stay inside. An empty
// value gives no components, which stands for the app data folder itself.
std::vector<std::string> confined_relative_path(std::string_view key, std::string_view value) {
  auto refuse = [&] {
    return app_error("INVALID",
                     "Invalid " + std::string(key) + ": the path must stay inside the app data folder");
  };
  if (value.find('\0') != std::string_view::npos) throw refuse();
  if (!value.empty() && is_separator(value.front())) throw refuse();
  if (has_drive_prefix(value)) throw refuse();
  std::vector<std::string> out;
  for (auto part : split_path(value)) {
    if (part == "..") throw refuse();
    if (part.empty() || part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

std::optional<std::string> path_extension(std::string_view path) {
  auto parts = split_path(path);
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  // Trailing separators and "." components are gone by now, so "pics/a.PNG/" still gives "png". A
  // path with nothing left, or one ending in "..", names no file.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, not an extension: ".profile" gives nothing, while
  // "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return to_lower_unicode(ext);
}

// Extensions outside the list, and paths without one, are reported as PNG: "scan.tiff" gives
// "image/png".
std::string_view image_mime_type(std::string_view relative_path) {
  std::string ext = path_extension(relative_path).value_or("png");
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "bmp") return "image/bmp";
  if (ext == "ico") return "image/x-icon";
  return "image/png";
}

std::string save_media_base64(std::string_view filename, std::string_view data_base64,
                              std::string_view content_type, std::string_view content_id,
                              std::string_view kind, bool image) {
  if (!image && !is_media_kind(kind))
    throw app_error("INVALID", "Invalid media type, must be 'audio', 'video', 'image' or 'file'");
  // The three names become path components below, so they must be checked before kind_folder
  // creates anything from them.
  check_name_arg("filename", filename);
  check_name_arg("contentType", content_type);
  check_name_arg("contentId", content_id);
  fs::path target = kind_folder(content_type, content_id, kind) / std::string(filename);
  std::string bytes;
  try {
    bytes = crypto::base64_decode(data_base64);
  } catch (const crypto::DecodeError& e) {
    throw app_error("DECODE_ERROR", "Failed to decode " + kind_label(image) + ": " + e.what());
  }
  try {
    // Through a temporary file renamed into place: a failed write (a full disk) leaves no torn file and
    // keeps the file it was to replace.
    write_file_atomic(target, bytes);
  } catch (const AppError& e) {
    throw app_error("WRITE_ERROR", "Failed to write " + kind_label(image) + ": " + e.message);
  }
  return media_relative_path(content_type, content_id, kind, filename);
}

std::string copy_media_from_path(const std::string& src_path, std::string_view content_type,
                                 std::string_view content_id, std::string_view kind, bool image,
                                 const rt::Clock& clock) {
  if (!image && !is_media_kind(kind))
    throw app_error("INVALID", "Invalid media type, must be 'audio', 'video', 'image' or 'file'");
  check_name_arg("contentType", content_type);
  check_name_arg("contentId", content_id);
  // Links are followed here, so a link whose target is gone is reported as NOT_FOUND rather than
  // as a failed copy.
  if (!exists_following_links(src_path))
    throw app_error("NOT_FOUND", (image ? "Image not found: " : "Media file not found: ") + src_path);
  fs::path dir = kind_folder(content_type, content_id, kind);
  // The fallback applies only when path_extension returns nothing. "clip." has an empty extension,
  // not a missing one, so the new name then ends in ".".
  std::string ext = path_extension(src_path).value_or(image ? "png" : "bin");
  // The random part keeps apart copies made within the same millisecond; the source's own name is
  // dropped except for its extension.
  std::string name = std::to_string(clock.now_ms()) + "_" + random_alnum_string(6) + "." + ext;
  try {
    // Opened without waiting (a FIFO would hold the call); only regular files are copied, as before.
    UniqueFd in(::open(src_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // When open fails, fstat is not called, so errno still holds the reason open gave.
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
      throw io_error(std::error_code(errno, std::system_category()));
    // The type is read from the open descriptor, not from the path, so the file checked is the
    // very file copied even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) throw io_error(std::make_error_code(std::errc::not_supported));
    // Streamed into a temporary file renamed into place, so a failed copy leaves no partial file.
    write_file_atomic_with(dir / name, [&](const FileWrite& write) {
      std::vector<char> buf(kCopyChunk);
      // A count of 0 ends the loop; the last chunk may be shorter than the buffer, so only its n
      // bytes are written.
      while (std::size_t n = read_up_to(in.get(), buf.data(), buf.size()))
        write(std::string_view(buf.data(), n));
    });
  } catch (const AppError& e) {
    throw app_error("COPY_ERROR", "Failed to copy " + kind_label(image) + ": " + e.message);
  }
  return media_relative_path(content_type, content_id, kind, name);
}

std::string read_image_data_url(std::string_view relative_path) {
  auto parts = confined_relative_path("relativePath", relative_path);
  fs::path path = app_data_dir();
  // With the components already vetted, none is absolute; appending an absolute one with "/="
  // would replace the path built so far.
  for (auto& p : parts) path /= p;
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)))
    throw app_error("NOT_FOUND", "Image not found: " + std::string(relative_path));
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const AppError& e) {
    throw app_error("READ_ERROR", "Failed to read image: " + e.message);
  }
  return "data:" + std::string(image_mime_type(relative_path)) + ";base64," + crypto::base64_encode(bytes);
}

void delete_media_file(std::string_view content_type, std::string_view content_id,
                       std::string_view relative_path) {
  if (relative_path.empty()) throw app_error("INVALID", "Relative path cannot be empty");
  // References to web addresses and embedded data have no local file, so they succeed without
  // doing anything, before the names are even checked.
  if (relative_path.starts_with("http://") || relative_path.starts_with("https://") ||
      relative_path.starts_with("data:"))
    return;
  check_name_arg("contentType", content_type);
  check_name_arg("contentId", content_id);
  auto parts = confined_relative_path("relativePath", relative_path);
  fs::path app_dir = app_data_dir();
  fs::path path = app_dir;
  for (auto& p : parts) path /= p;
  std::error_code ec;
  // A missing file is not an error, so a repeated delete does nothing. The link itself is
  // examined, so one with a missing target still counts as present and goes on to be removed.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  remove_file_if_exists(path);

  fs::path item = media_dir(content_type, content_id);
  // Compares whole components, so item folder "note/1" does not match "note/12", as a comparison
  // of text prefixes would.
  auto inside_item = [&](const fs::path& p) {
    auto it = p.begin();
    for (const auto& c : item) {
      if (it == p.end() || *it != c) return false;
      ++it;
    }
    return it != p.end();  // strictly below the item folder
  };
  // Climbs from the file's folder towards the item folder: after "media/note/7/image/a.png" is
  // deleted, "image" goes if empty, and the climb stops at "7", which stays.
  for (fs::path dir = path.parent_path(); inside_item(dir); dir = dir.parent_path()) {
    // A step that cannot be examined or listed is passed over; "continue" still moves on to the
    // parent, so the loop ends.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    fs::directory_iterator listing(dir, ec);
    if (ec) continue;
    // A folder that still has an entry also keeps each folder above it non-empty, so there is no
    // point in climbing further.
    if (listing != fs::directory_iterator()) break;
    fs::remove(dir, ec);
  }
}

}  // namespace corvane::notes
