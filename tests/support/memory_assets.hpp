#pragma once
// A front-end asset store made in a test: keys and file contents, each compressed as the build step
// compresses them.

#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_store.hpp"

namespace corvane::support {

class MemoryAssets {
 public:
  MemoryAssets() = default;
  MemoryAssets(std::initializer_list<std::pair<std::string, std::string>> files);

  // Adds a file under `key` ("/index.html").
  void add_file(std::string key, std::string_view content);
  // Adds an entry whose stored stream is `stored` as it is (a damaged one, say).
  void add_stored(std::string key, std::string stored);

  // The store over the entries added so far, sorted by key, with `hashes` as its global script hashes.
  // It refers to this object (and to `hashes`): valid while both live and nothing more is added.
  FrontendAssetStore store(std::span<const CspHash> hashes = {});

 private:
  std::deque<std::string> keys_, stored_;
  std::vector<AssetEntry> entries_;
};

}  // namespace corvane::support
