// The build step's packing of the front-end folder, read back through the asset store: every file
// comes back byte for byte under its key, and the script hashes are those of the scripts.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lib/context.hpp"
#include "platform/asset_pack.hpp"
#include "platform/asset_store.hpp"
#include "support/test_support.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, because an output stream does not. Binary mode keeps line ends
// as given, and the unnamed stream closes at the end of the statement, so the file is complete
// before it is packed.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The stream-buffer iterators take raw bytes and skip no white space. A file that cannot be opened
// reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store over a packed folder, as the generated table presents it.
struct ReadBack {
  // An entry's address is the start of the blob plus its offset; nothing is copied. The hashes
  // lose their file key here and keep just their kind and source.
  explicit ReadBack(const PackedAssets& p) : packed(p) {
    for (const auto& e : packed.entries)
      entries.push_back(
          {e.key, reinterpret_cast<const unsigned char*>(packed.blob.data()) + e.offset, e.size});
    for (const auto& h : packed.script_hashes) hashes.push_back({CspHashKind::Script, h.source});
  }
  FrontendAssetStore store() const { return FrontendAssetStore(entries, hashes); }
  // A reference, and the entries point into its blob, so the packed assets must outlive this
  // object and be left unchanged while it is in use.
  const PackedAssets& packed;
  std::vector<AssetEntry> entries;
  std::vector<CspHash> hashes;
};

// The lengths are given because the first literal holds zero bytes and would otherwise end at the
// first of them. It is 16 bytes: 8 up to the second line feed, 4 up to the carriage return, 4
// letters. With the filler the file has 3016.
const std::string kBinary = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(3000, '\xff');

class AssetPackTest : public ::testing::Test {
 protected:
  // The files differ in what packing could get wrong: a capital letter, a page in a subfolder, an
  // empty script, a style sheet beside a script of the same name, and binary content.
  void SetUp() override {
    write(dir.path() / "index.html", "<!doctype html><div id=\"root\"></div>");
    write(dir.path() / "pet-window" / "index.html", "<canvas></canvas>");
    write(dir.path() / "assets" / "index-Ab_1-xYz.js", "abc");
    write(dir.path() / "assets" / "Vendor-00000000.js", "");
    write(dir.path() / "assets" / "jsx-runtime-Q.js", "export {};");
    write(dir.path() / "assets" / "index-Ab_1-xYz.css", "body{}");
    write(dir.path() / "icon.png", kBinary);
  }
  support::TempDir dir;
};

TEST_F(AssetPackTest, EveryFileComesBackUnderItsKey) {
  const PackedAssets packed = pack_asset_folder(dir.path());
  ReadBack rb(packed);
  const FrontendAssetStore store = rb.store();

  std::vector<std::string> keys;
  for (const auto& e : packed.entries) keys.push_back(e.key);
  // Sorted byte for byte: capitals first.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/Vendor-00000000.js", "/assets/index-Ab_1-xYz.css",
                                            "/assets/index-Ab_1-xYz.js", "/assets/jsx-runtime-Q.js",
                                            "/icon.png", "/index.html", "/pet-window/index.html"}));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string writes forward slashes on any platform; with the leading slash this gives the
    // form of the stored keys.
    const std::string key = "/" + fs::relative(e.path(), dir.path()).generic_string();
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read(e.path())) << key;
  }
  // The walk above finds missing files; equal counts rule out additional entries.
  EXPECT_EQ(store.size(), files);
  // The streams lie back to back in the blob.
  size_t offset = 0;
  // Each offset must equal the sum of the sizes before it, and the final sum must be the blob's
  // length, so there is neither a gap nor a tail.
  for (const auto& e : packed.entries) {
    EXPECT_EQ(e.offset, offset) << e.key;
    offset += e.size;
  }
  EXPECT_EQ(offset, packed.blob.size());

  auto pet = resolve_asset(store, "/pet-window/");
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->key, "/pet-window/index.html");
}

// The entries put "Vendor" first, since capitals sort before small letters; here case is ignored
// and it comes last. The style sheet gets no hash.
TEST_F(AssetPackTest, ScriptHashesAreOnePerScriptOrderedWithoutRegardToCase) {
  const PackedAssets packed = pack_asset_folder(dir.path());
  std::vector<std::string> keys, sources;
  for (const auto& h : packed.script_hashes) {
    keys.push_back(h.key);
    sources.push_back(h.source);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/index-Ab_1-xYz.js", "/assets/jsx-runtime-Q.js",
                                            "/assets/Vendor-00000000.js"}));
  // SHA-256 of "abc" and of nothing, in Base64.
  EXPECT_EQ(sources[0], "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The third key is the empty file, so the hash is taken from the file's content and not from its
  // compressed stream, which is never empty.
  EXPECT_EQ(sources[2], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 8 characters for the opening quote and "sha256-", 44 for a 32-byte digest in Base64, 1 for the
  // closing quote.
  for (const auto& s : sources) EXPECT_EQ(s.size(), 53u) << s;

  ReadBack rb(packed);
  const FrontendAssetStore store = rb.store();
  auto page = store.page_hashes("/index.html");
  ASSERT_EQ(page.size(), 3u);
  // The store hands the hashes on in the packed order.
  for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i].source, sources[i]);
}

TEST_F(AssetPackTest, StreamsUseATwentyTwoBitWindow) {
  const PackedAssets packed = pack_asset_folder(dir.path());
  // The header bits start at the low end of the first byte: 1, then 101 shifted up by one, gives
  // 1011 or 0x0B. The mask drops the upper four bits, which belong to what follows.
  for (const auto& e : packed.entries) {
    ASSERT_GT(e.size, 0u) << e.key;
    // An empty file is the one-byte empty stream, which names no window.
    if (e.key == "/assets/Vendor-00000000.js") continue;
    // The stream header: WBITS 22 is the bit 1 followed by the three bits 101 (17 + 5).
    EXPECT_EQ(static_cast<unsigned char>(packed.blob[e.offset]) & 0x0F, 0x0B) << e.key;
  }
}

TEST(AssetPackEmptyTest, AnEmptyFolderGivesAnEmptyTable) {
  support::TempDir dir;
  const PackedAssets packed = pack_asset_folder(dir.path());
  EXPECT_TRUE(packed.entries.empty());
  EXPECT_TRUE(packed.script_hashes.empty());
  const std::string source = asset_table_source(packed, dir.path() / "assets.bin", dir.path());
  // An empty folder still yields source that defines the table, with a span of length 0.
  EXPECT_NE(source.find("std::span<const AssetEntry>(kEntries, 0)"), std::string::npos);
}

// Built by hand so that a key can hold quotes, which must come out escaped in the generated C++.
// Offsets are written as additions to the blob's symbol, and a hash is listed without its key.
TEST(AssetPackSourceTest, TheTableListsEveryEntryAndHash) {
  PackedAssets packed;
  packed.entries = {{"/a \"b\".js", 0, 5}, {"/index.html", 5, 7}};
  packed.script_hashes = {{"/a \"b\".js", "'sha256-x'"}};
  const std::string source = asset_table_source(packed, "/tmp/assets.bin", "/tmp/dist");
  EXPECT_NE(source.find(R"({"/a \"b\".js", corvane_frontend_blob + 0, 5})"), std::string::npos) << source;
  EXPECT_NE(source.find(R"({"/index.html", corvane_frontend_blob + 5, 7})"), std::string::npos);
  EXPECT_NE(source.find(R"({CspHashKind::Script, "'sha256-x'"})"), std::string::npos);
  // The backslashes are part of the expected text: the assembler directive stands inside a C++
  // string literal, so the quotes around the path are escaped.
  EXPECT_NE(source.find(R"(.incbin \"/tmp/assets.bin\")"), std::string::npos);
}

// The program's own table holds the front-end folder it was built from, byte for byte.
TEST(EmbeddedAssetsTest, MatchesTheFrontEndFolder) {
  const fs::path folder = CORVANE_FRONTEND_DIR;
  // Walking a missing folder would throw; this stops with a clear failure instead.
  ASSERT_TRUE(fs::is_directory(folder));
  const FrontendAssetStore& store = embedded_frontend_assets();
  size_t files = 0, scripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(e.path(), folder).generic_string();
    // The comparison adds 1 for a script and 0 for other files; the total is the number of hashes
    // expected below.
    scripts += key.ends_with(".js");
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read(e.path())) << key;
  }
  EXPECT_EQ(store.size(), files);
  EXPECT_EQ(store.page_hashes("/index.html").size(), scripts);
}

}  // namespace
