/*
 * Turns an HTTP body into UTF-8 text. decode_body_text picks the encoding from a byte order mark
 * first, then from the charset in Content-Type, and otherwise assumes UTF-8. Charsets other than
 * UTF-8 go through iconv, with bytes that do not convert replaced rather than failing the whole
 * body.
 */
#include "utils/http_body_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "utils/utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for the negative values a plain
  // char can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The iconv name of a charset label; the labels that web clients read as windows-1252 or GBK are
// read that way here too.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
      label == "windows-1252")
    return "CP1252";
  if (label == "gb2312" || label == "gbk" || label == "x-gbk") return "GBK";
  return label;
}

// Converts with iconv; nothing when the converter does not know the charset.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    // Kept even when the call failed: the output made before the fault is valid.
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // Only the output buffer was full; in and in_left have moved on, and the next round continues
    // with an empty buffer.
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno != EILSEQ) break;  // an incomplete sequence at the end
    // Skips one byte and starts again from a clean conversion state. If FF is invalid in the
    // charset, the bytes 41 FF 42 give A, U+FFFD, B.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A call without input makes the converter write out whatever it still holds back.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // `next` counts from the character after pos. In "a; b=1; charset=x" pos is 1 and next is 4,
    // so the second semicolon is at 1 + 1 + 4 = 6.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return "";
}

std::string decode_body_text(const HttpHeaders& headers, std::string_view body) {
  // A byte order mark outranks the header and is not part of the text, so it is cut off.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE").value_or("");
  if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE").value_or("");
  // Lower case, because the comparisons here and in iconv_name are exact.
  const std::string label = lower(content_type_charset(headers.get("Content-Type").value_or("")));
  if (label.empty() || label == "utf-8" || label == "utf8") return utf8_lossy(body);
  if (std::optional<std::string> text = convert(body, iconv_name(label))) return *text;
  // The converter does not know the label, so the body is read as UTF-8 instead of being dropped.
  return utf8_lossy(body);
}

}  // namespace corvane
