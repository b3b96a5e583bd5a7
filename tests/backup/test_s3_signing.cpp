#include <gtest/gtest.h>

#include "services/backup/s3_client.hpp"

namespace corvane {
namespace {

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kDate = "20130524T000000Z";

SigV4Request example_get(std::string path, std::vector<std::pair<std::string, std::string>> query,
                         std::vector<std::pair<std::string, std::string>> extra) {
  SigV4Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-date", std::string(kDate)},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.payload_sha256 = kEmptyPayloadSha256;
  return r;
}

// The worked examples of the object store's documentation.
TEST(S3Signing, MatchesThePublishedExamples) {
  SigV4Signature object = sign_s3_request(example_get("/test.txt", {}, {{"Range", "bytes=0-9"}}), kAccessKey,
                                          kSecretKey, "us-east-1", kDate);
  EXPECT_EQ(object.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(object.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // The query is put in key order before signing.
  SigV4Signature list = sign_s3_request(example_get("/", {{"prefix", "J"}, {"max-keys", "2"}}, {}),
                                        kAccessKey, kSecretKey, "us-east-1", kDate);
  EXPECT_EQ(list.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(S3Signing, PathsAndQueriesAreEncodedByRfc3986) {
  EXPECT_EQ(s3_encode_path("corvane-backups/20250102_1.bak"), "/corvane-backups/20250102_1.bak");
  EXPECT_EQ(s3_encode_path("a//b/./../c d+e~"), "/a//b/./../c%20d%2Be~");
  EXPECT_EQ(s3_encode_path("备份"), "/%E5%A4%87%E4%BB%BD");
  EXPECT_EQ(s3_canonical_query({{"prefix", "a b/*"}, {"list-type", "2"}, {"max-keys", "1000"}}),
            "list-type=2&max-keys=1000&prefix=a%20b%2F%2A");
}

TEST(S3Keys, PrefixGetsOneFinalSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvane-backups/", "corvane-backups/20240501_1.bak"},
      {"team", "team/20240501_1.bak"},
      {"", "/20240501_1.bak"},
      {"a//", "a//20240501_1.bak"},
  };
  for (const auto& [prefix, key] : cases) EXPECT_EQ(s3_object_key(prefix, "20240501_1.bak"), key) << prefix;
  EXPECT_EQ(s3_key_prefix("team"), "team/");
}

}  // namespace
}  // namespace corvane
