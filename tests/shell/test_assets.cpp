/*
 * Checks how a request path becomes stored bytes: it is decoded, matched to a key with fallbacks
 * down to the main page, decompressed and given a content type. Most store tests use a small table
 * in memory, which includes one entry that cannot be decompressed. Path lookup and content types
 * are table-driven, so a new case there is one more row. The last test looks at the table built
 * into the program.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/context.hpp"
#include "platform/asset_pack.hpp"
#include "platform/asset_store.hpp"
#include "support/memory_assets.hpp"

using namespace corvane;

namespace {

const std::string kMain =
    "<!doctype html><html lang=\"zh-CN\"><title>Corvane</title><div id=root></div></html>";
const std::string kPet = "<!doctype html><html><body>pet</body></html>";
const std::string kScript = "console.log('index');";

// Six good entries and one damaged one. The tests keep the returned object in a local variable for
// as long as they use the store taken from it.
support::MemoryAssets make_store() {
  support::MemoryAssets s{{"/index.html", kMain},
                          {"/pet-window/index.html", kPet},
                          {"/assets/index-AbC_12-x.js", kScript},
                          {"/assets/index-AbC_12-x.css", "body{}"},
                          {"/icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"},
                          {"/about.html", "<!doctype html><p>about</p>"}};
  // Stored as it stands, without compression, so the key is found but its content cannot be
  // unpacked.
  s.add_stored("/broken.js", "this is not a brotli stream");
  return s;
}

struct Resolution {
  const char* request;
  const char* key;
};

class ResolveTest : public ::testing::TestWithParam<Resolution> {};

TEST_P(ResolveTest, FindsTheEntry) {
  support::MemoryAssets s = make_store();
  auto store = s.store();
  auto r = resolve_asset(store, GetParam().request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->key, GetParam().key);
}

// A path can match as it is, with ".html" added ("/about"), or as a folder with an index page
// ("/pet-window", with or without the slash). Whatever matches nothing gets the main page, so page
// routes such as "/trade/coin" work. A missing script and the damaged entry end there too, not in
// an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(Resolution{"/", "/index.html"}, Resolution{"", "/index.html"},
                      Resolution{"/index.html", "/index.html"}, Resolution{"/dashboard", "/index.html"},
                      Resolution{"/trade/coin", "/index.html"}, Resolution{"/about", "/about.html"},
                      Resolution{"/pet-window", "/pet-window/index.html"},
                      Resolution{"/pet-window/", "/pet-window/index.html"},
                      Resolution{"/assets/index-AbC_12-x.js", "/assets/index-AbC_12-x.js"},
                      Resolution{"/assets/missing-00000000.js", "/index.html"},
                      Resolution{"/Index.html", "/index.html"}, Resolution{"/index%2Ehtml", "/index.html"},
                      Resolution{"/broken.js", "/index.html"}));

TEST(AssetStoreTest, ReturnsDecompressedBytesAndContentType) {
  support::MemoryAssets s = make_store();
  auto store = s.store();
  auto main = resolve_asset(store, "/");
  ASSERT_TRUE(main);
  // The bytes come back unpacked, equal to the text the table was made from.
  EXPECT_EQ(main->bytes, kMain);
  EXPECT_EQ(main->mime_type, "text/html");
  auto script = resolve_asset(store, "/assets/index-AbC_12-x.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, kScript);
  EXPECT_EQ(script->mime_type, "text/javascript");
}

TEST(AssetStoreTest, DamagedOrAbsentEntriesGiveNothing) {
  support::MemoryAssets s = make_store();
  auto store = s.store();
  EXPECT_FALSE(store.get("/broken.js").has_value());
  EXPECT_FALSE(store.get("/nope").has_value());
  // Keys are compared with their case, so "/Index.html" in the table above reaches the main page
  // by the fallback and not by a match.
  EXPECT_FALSE(store.get("/INDEX.HTML").has_value());
  // A stream cut short is damaged too.
  const std::string full = compress_asset(std::string(5000, 'a') + "tail");
  EXPECT_FALSE(brotli_decompress({reinterpret_cast<const unsigned char*>(full.data()), full.size() - 3}));
  // The same stream in full does unpack, so the failure above comes from the three missing bytes;
  // a cut stream gives nothing rather than its readable part.
  EXPECT_TRUE(brotli_decompress({reinterpret_cast<const unsigned char*>(full.data()), full.size()}));
}

TEST(AssetStoreTest, NoMainPageMeansTheRequestFails) {
  // Without "/index.html" the last fallback is gone, so an unknown route gives nothing, while
  // "/other" still finds its page by the added ".html".
  support::MemoryAssets s{{"/other.html", "x"}};
  auto store = s.store();
  EXPECT_FALSE(resolve_asset(store, "/dashboard").has_value());
  EXPECT_TRUE(resolve_asset(store, "/other").has_value());
}

TEST(AssetStoreTest, IteratesInTableOrderAndGivesPageHashes) {
  support::MemoryAssets s = make_store();
  const std::vector<CspHash> global = {{CspHashKind::Script, "'sha256-abc'"}};
  auto store = s.store(global);
  std::vector<std::string> keys;
  for (auto& e : store.entries()) keys.emplace_back(e.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Six good entries and the damaged one: listing the table does not unpack anything, so a bad
  // stream is still counted.
  EXPECT_EQ(keys.size(), 7u);
  auto hashes = store.page_hashes("/index.html");
  // The store was given one hash for all pages, and the main page adds none of its own.
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].source, "'sha256-abc'");
}

TEST(PercentDecodeTest, DecodesAndReplacesInvalidUtf8) {
  // Escapes are turned into bytes first and then read as UTF-8, so three escapes can form one
  // character. The lone byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. An
  // escape with wrong or missing digits, as in "%zz", "%4" or a final "%", stays as written.
  EXPECT_EQ(percent_decode_path("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_path("/%E4%B8%AD"), "/\xE4\xB8\xAD");
  EXPECT_EQ(percent_decode_path("/%FFx"), "/\xEF\xBF\xBDx");
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_path("/100%"), "/100%");
}

struct Mime {
  const char* key;
  // A std::string, so that a row can hold arbitrary bytes with their length.
  std::string bytes;
  const char* mime;
};

class MimeTest : public ::testing::TestWithParam<Mime> {};

TEST_P(MimeTest, FromExtensionOrContent) {
  EXPECT_EQ(mime_type_for(GetParam().key, GetParam().bytes), GetParam().mime);
}

// A known extension decides, in capitals or small letters, even when the content is empty. A key
// without one is judged by its content: the PNG signature, a doctype after leading spaces, or an
// svg tag. Content that matches none of these is plain octets.
INSTANTIATE_TEST_SUITE_P(
    Table, MimeTest,
    ::testing::Values(Mime{"/index.html", "", "text/html"}, Mime{"/assets/a.js", "", "text/javascript"},
                      Mime{"/assets/a.mjs", "", "text/javascript"}, Mime{"/assets/index.css", "", "text/css"},
                      Mime{"/favicon.svg", "", "image/svg+xml"}, Mime{"/icon.png", "", "image/png"},
                      Mime{"/LOGO.PNG", "", "image/png"}, Mime{"/a.woff2", "", "font/woff2"},
                      Mime{"/a.json", "", "application/json"}, Mime{"/a.wasm", "", "application/wasm"},
                      Mime{"/a.ico", "", "image/vnd.microsoft.icon"},
                      Mime{"/blob", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
                      Mime{"/page", "  <!DOCTYPE html><p>", "text/html"},
                      Mime{"/pic", "<svg></svg>", "image/svg+xml"},
                      Mime{"/data", "\x01\x02", "application/octet-stream"}));

TEST(EmbeddedAssetsTest, HoldsTheMainPage) {
  const auto& store = embedded_frontend_assets();
  auto main = resolve_asset(store, "/");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->key, "/index.html");
  EXPECT_EQ(main->mime_type, "text/html");
  EXPECT_NE(main->bytes.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_NE(main->bytes.find("lang=\"zh-CN\""), std::string::npos);
  // Script hashes, one per ".js" entry, in the policy's hash-source form.
  size_t scripts = 0;
  // Adds 1 for each key that ends in ".js" and 0 for the others.
  for (auto& e : store.entries()) scripts += e.key.ends_with(".js");
  auto hashes = store.page_hashes("/index.html");
  EXPECT_EQ(hashes.size(), scripts);
  for (auto& h : hashes) {
    // A SHA-256 digest is 44 characters in Base64; the quote and prefix before it add 8 and the
    // closing quote 1.
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_TRUE(h.source.starts_with("'sha256-"));
  }
}

}  // namespace
