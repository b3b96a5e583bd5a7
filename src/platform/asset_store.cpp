/*
 * Turns a request path into a front-end file, its bytes and its MIME type. resolve_asset derives
 * candidate keys from the path and asks the store for each in turn; the store finds the entry by
 * binary search and decompresses its Brotli stream on every get, keeping no decompressed copy. The
 * key that matched and the resulting bytes then decide the MIME type.
 */
#include "platform/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {
constexpr std::string_view kLogTarget = "app_lib::platform::assets";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buf{};
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is supplied at once, so only a full output buffer justifies another round: 150
  // KiB of content comes out as 64, 64 and 22 KiB. A truncated stream asks for more input, which
  // ends the loop and counts as failure below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Success only when the stream ended exactly at the end of the input.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

const AssetEntry* FrontendAssetStore::find(std::string_view key) const {
  // Needs entries_ sorted by key byte for byte. The search gives the first key not less than the
  // wanted one, which may be a different key, hence the equality check.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> FrontendAssetStore::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress({e->stored, e->stored_size});
}

// The page argument is ignored: every page gets the same hashes.
std::vector<CspHash> FrontendAssetStore::page_hashes(std::string_view) const {
  return {global_hashes_.begin(), global_hashes_.end()};
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  return utf8_lossy(percent_decode(path));
}

std::optional<ResolvedAsset> resolve_asset(const FrontendAssetStore& store, std::string_view request_path) {
  std::string_view p = request_path;
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" give the same key,
  // while an encoded "%2F" at the end stays part of the path. Both "/" and an empty path become
  // "index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_path(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  const std::string key = "/" + path;
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html", so
  // an unknown path still yields the front page. A stream that fails to decompress is passed over
  // just like a missing key.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto bytes = store.get(candidate)) {
      ResolvedAsset a{candidate, std::move(*bytes), {}};
      // Uses the matched key, not the requested path: "/docs" answered by "/docs/index.html" is
      // typed by its ".html" ending. The bytes must already be in place, since they are examined
      // when the extension is unknown.
      a.mime_type = mime_type_for(a.key, a.bytes);
      return a;
    }
    log::debug(kLogTarget, "asset " + candidate + " not found");
  }
  log::error(kLogTarget, "no asset for request path " + std::string(request_path));
  return std::nullopt;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".avif", "image/avif"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".md", "text/markdown"},      {".xml", "application/xml"},
      {".pdf", "application/pdf"},   {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},         {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},
  };
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto slash = lower.rfind('/');
  std::string_view name = std::string_view(lower).substr(slash == std::string::npos ? 0 : slash + 1);
  // Table order does not matter, as no listed extension is the ending of another.
  for (const auto& [ext, mime] : kByExtension)
    if (ends_with(name, ext)) return std::string(mime);
  // No known extension: look at the content.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  // Text formats are recognised from the first 256 bytes, after leading whitespace and without
  // regard to case. An XML declaration counts as SVG only if "<svg" also appears within that
  // range.
  std::string_view head = bytes.substr(0, 256);
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    std::string h(head.substr(first));
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h.starts_with("<!doctype html") || h.starts_with("<html")) return "text/html";
    if (h.starts_with("<svg") || (h.starts_with("<?xml") && h.find("<svg") != std::string::npos))
      return "image/svg+xml";
    if (h.starts_with("{") || h.starts_with("[")) return "application/json";
  }
  return "application/octet-stream";
}

}  // namespace corvane
