#pragma once
// The front end's files compiled into the program: an exact-match table from path key ("/index.html")
// to the file's bytes as one Brotli stream, the script hashes of its ".js" entries, and the rules by
// which the web view's request paths are resolved against it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct AssetEntry {
  std::string_view key;         // "/" + path relative to the build folder
  const unsigned char* stored;  // Brotli stream of the whole file
  std::size_t stored_size;
};

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-<base64>'"
};

class FrontendAssetStore {
 public:
  FrontendAssetStore() = default;
  // `entries` must be sorted by key (bytes) and stay alive as long as the store; so must the hashes.
  FrontendAssetStore(std::span<const AssetEntry> entries, std::span<const CspHash> global_hashes)
      : entries_(entries), global_hashes_(global_hashes) {}

  // The entry's decompressed bytes; nothing for an absent key or a stream that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry, in table order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The global script hashes followed by the page's own hashes (there are none).
  std::vector<CspHash> page_hashes(std::string_view page_key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
  std::span<const CspHash> global_hashes_;
};

// Decompresses a complete Brotli stream; nothing when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// Percent-decodes a request path; invalid UTF-8 in the result is replaced by U+FFFD.
std::string percent_decode_path(std::string_view path);

struct ResolvedAsset {
  std::string key;        // the key that was found
  std::string bytes;      // decompressed content
  std::string mime_type;  // e.g. "text/html"
};

// Resolves a request path of the application's own origin: trailing "/" dropped, percent-decoded, then
// the key itself, key + ".html", key + "/index.html" and finally "/index.html". Nothing when even the
// main page is missing.
std::optional<ResolvedAsset> resolve_asset(const FrontendAssetStore& store, std::string_view request_path);

// The content type served for a key, from its extension and, for unknown extensions, its first bytes.
std::string mime_type_for(std::string_view key, std::string_view bytes);

}  // namespace corvane
