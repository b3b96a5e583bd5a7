// Deleting the media files that a note no longer refers to.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include "services/notes/media_files.hpp"
#include "services/notes/unicode_text.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace fs = std::filesystem;

namespace corvane::notes {

namespace {

// A markdown image or link target, with or without a quoted title. Plain links count too: a note
// that links a file still uses it.
constexpr std::string_view kMarkdownPattern = R"(!?\[[^\]]*\]\(([^)\s]+)(?:\s+"[^"]*")?\))";
// The src of an img, video, audio or source tag, in any letter case.
constexpr std::string_view kTagPattern = R"(<(?:img|video|audio|source)\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])";

constexpr std::array<std::string_view, 26> kMediaExtensions = {
    "mp3", "wav", "ogg", "flac", "aac",  "m4a", "wma",  "mp4", "webm", "avi", "mov",  "mkv", "flv",
    "wmv", "m4v", "png", "jpg",  "jpeg", "gif", "webp", "bmp", "svg",  "ico", "tiff", "tif", "avif"};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

std::unique_ptr<pcre2_code, CodeDeleter> compile(std::string_view pattern, uint32_t extra, bool jit) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | extra, &err, &offset, nullptr);
  if (!code) {
    std::array<PCRE2_UCHAR, 256> buf{};
    pcre2_get_error_message(err, buf.data(), buf.size());
    throw app_error("INTERNAL", "regex: " + std::string(reinterpret_cast<const char*>(buf.data())));
  }
  if (jit)
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  return std::unique_ptr<pcre2_code, CodeDeleter>(code);
}

// Calls `each` with capture group 1 of every match, left to right, without overlap.
template <class F>
void for_each_capture(const pcre2_code* code, std::string_view subject, F&& each) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code, nullptr));
  PCRE2_SIZE start = 0;
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The subject is valid UTF-8 (see referenced_media_names): no match call checks it again, which
  // would make the scan quadratic.
  while (start <= subject.size()) {
    int rc = pcre2_match(code, s, subject.size(), start, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (rc >= 2 && ov[2] != PCRE2_UNSET) each(subject.substr(ov[2], ov[3] - ov[2]));
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes turned back into bytes; nothing when the result is not UTF-8 or nothing changed.
std::optional<std::string> percent_decoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        changed = true;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!changed || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The path of a URL on the loopback media server ("http://127.0.0.1:{port}/media/..." or
// "http://localhost:{port}/media/..."); nothing for other texts.
std::optional<std::string_view> loopback_media_path(std::string_view ref) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!ref.starts_with(host)) continue;
    std::string_view rest = ref.substr(host.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    rest = rest.substr(digits);
    if (!rest.starts_with("/media/")) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

void add_reference(std::string_view raw, std::unordered_set<std::string>& names) {
  std::string_view ref = trim_white_space(raw);
  if (ref.empty()) return;
  if (auto media = loopback_media_path(ref)) {
    ref = *media;
  } else if (ref.starts_with("http://") || ref.starts_with("https://") || ref.starts_with("data:")) {
    return;
  }
  ref = ref.substr(0, ref.find('?'));
  ref = ref.substr(0, ref.find('#'));
  std::string path(ref);
  for (auto& c : path)
    if (c == '\\') c = '/';
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return;
  names.insert(to_lower_unicode(name));
  if (auto decoded = percent_decoded(name); decoded && !decoded->empty())
    names.insert(to_lower_unicode(*decoded));
}

}  // namespace

std::unordered_set<std::string> referenced_media_names(std::string_view content, bool jit) {
  auto markdown = compile(kMarkdownPattern, 0, jit);
  auto tags = compile(kTagPattern, PCRE2_CASELESS, jit);
  // Text that is not UTF-8 is read with its bad bytes replaced, so the references around them count.
  std::string repaired;
  if (!is_valid_utf8(content)) {
    repaired = utf8_lossy(content);
    content = repaired;
  }
  std::unordered_set<std::string> names;
  for_each_capture(markdown.get(), content, [&](std::string_view ref) { add_reference(ref, names); });
  for_each_capture(tags.get(), content, [&](std::string_view ref) { add_reference(ref, names); });
  return names;
}

void collect_files_recursive(const fs::path& dir, std::vector<fs::path>& out) {
  // An explicit stack of open listings keeps the depth-first order without recursion.
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  stack.emplace_back(dir, ec);
  if (ec) throw io_error(ec);
  while (!stack.empty()) {
    auto& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    fs::path path = it->path();
    auto type = it->symlink_status(ec).type();
    if (ec) throw io_error(ec);
    it.increment(ec);
    if (ec) throw io_error(ec);
    if (type == fs::file_type::symlink) continue;  // never followed, never touched
    if (type == fs::file_type::directory) {
      stack.emplace_back(path, ec);
      if (ec) throw io_error(ec);
    } else {
      out.push_back(std::move(path));
    }
  }
}

void remove_empty_subdirs(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::directory_iterator it(dir, ec);
  if (ec) throw io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_error(ec);
    auto type = it->symlink_status(ec).type();
    if (ec) throw io_error(ec);
    if (type == fs::file_type::directory) remove_empty_subdirs(it->path());
  }
  if (ec) throw io_error(ec);
  fs::directory_iterator again(dir, ec);
  if (!ec && again == fs::directory_iterator()) fs::remove(dir, ec);
}

std::uint32_t clean_unused_media(std::string_view content_type, std::string_view content_id,
                                 std::string_view content, const FileRemover& remove) {
  check_name_arg("contentType", content_type);
  check_name_arg("contentId", content_id);
  fs::path item = media_dir(content_type, content_id);
  std::error_code ec;
  if (fs::symlink_status(item, ec).type() == fs::file_type::not_found) return 0;

  std::unordered_set<std::string> extensions;
  for (auto ext : kMediaExtensions) extensions.emplace(ext);
  const auto referenced = referenced_media_names(content);
  std::vector<fs::path> files;
  collect_files_recursive(item, files);

  std::uint32_t deleted = 0;
  for (const auto& file : files) {
    std::string raw = file.filename().string();
    std::string name = is_valid_utf8(raw) ? to_lower_unicode(raw) : std::string();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    if (!extensions.contains(ext)) continue;
    if (referenced.contains(name)) continue;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
      ++deleted;
      continue;
    }
    try {
      if (remove)
        remove(file);
      else
        remove_file_if_exists(file);
      log::debug(kFileCommandsLog, "Deleted unused media: " + file.string());
      ++deleted;
    } catch (const AppError& e) {
      log::warn(kFileCommandsLog, "Failed to delete unused media " + file.string() + ": " + e.to_text());
    }
  }
  try {
    remove_empty_subdirs(item);
  } catch (const AppError&) {
  }
  return deleted;
}

}  // namespace corvane::notes
