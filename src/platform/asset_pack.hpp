#pragma once
// The making of the embedded front end at build time: every file of the front-end build folder becomes
// one Brotli stream (22-bit window) under its path key, and every ".js" file a script hash of its
// content. The build step (tools/build/embed_assets.cpp) writes the result as a source file of the
// program; FrontendAssetStore reads it back.
//
// This file depends on nothing but Brotli and OpenSSL, so that the build step can be compiled before
// the core library that includes its output.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct PackedEntry {
  std::string key;  // "/" + the path relative to the folder, "/" between folder names
  std::size_t offset = 0;
  std::size_t size = 0;  // of the stream in the blob
};

struct PackedScriptHash {
  std::string key;
  std::string source;  // "'sha256-<base64>'"
};

struct PackedAssets {
  std::vector<PackedEntry> entries;  // sorted by key, byte for byte
  std::string blob;                  // the streams one after the other, in entry order
  // One per ".js" entry, ordered by key without regard to letter case.
  std::vector<PackedScriptHash> script_hashes;
};

// Packs every regular file below `folder`. Throws std::runtime_error when a file cannot be read or
// compressed.
PackedAssets pack_asset_folder(const std::filesystem::path& folder);

// One Brotli stream of `data` with a 22-bit window; throws std::runtime_error on failure.
std::string compress_asset(std::string_view data);

// The hash source of a content security policy for `data`: "'sha256-" + Base64(SHA-256) + "'".
std::string csp_sha256_source(std::string_view data);

// The C++ source defining embedded_frontend_assets(): it links `bin_path` (which holds packed.blob)
// into read-only data and lists the entries and the script hashes. `input` is named in its header.
std::string asset_table_source(const PackedAssets& packed, const std::filesystem::path& bin_path,
                               const std::filesystem::path& input);

}  // namespace corvane
