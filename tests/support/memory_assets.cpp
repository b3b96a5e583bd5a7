/*
 * Keeps asset keys and compressed contents in two parallel deques and builds from them, on
 * request, the sorted entry table behind a FrontendAssetStore.
 */
#include "support/memory_assets.hpp"

#include <algorithm>

#include "platform/asset_pack.hpp"

namespace corvane::support {

MemoryAssets::MemoryAssets(std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [key, content] : files) add_file(key, content);
}

void MemoryAssets::add_file(std::string key, std::string_view content) {
  add_stored(std::move(key), compress_asset(content));
}

void MemoryAssets::add_stored(std::string key, std::string stored) {
  keys_.push_back(std::move(key));
  stored_.push_back(std::move(stored));
}

FrontendAssetStore MemoryAssets::store(std::span<const CspHash> hashes) {
  // Each call rebuilds the table, which replaces the entries an earlier store was made over.
  entries_.clear();
  for (std::size_t i = 0; i < keys_.size(); ++i)
    entries_.push_back(
        {keys_[i], reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()});
  // Sorting moves only the entries; the strings they point into stay where they are.
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return FrontendAssetStore(entries_, hashes);
}

}  // namespace corvane::support
