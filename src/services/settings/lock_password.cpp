#include "services/settings/lock_password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace corvane {

namespace {

// bcrypt's own Base64: "./A-Za-z0-9", no padding.
constexpr crypto::Base64Dialect kBcryptBase64{
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", crypto::Base64Dialect::Padding::None};

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashChars = 31;
constexpr std::size_t kSaltBytes = 16;

std::string system_error_text(int err) {
  return std::strerror(err ? err : EINVAL);
}

// The bytes bcrypt sees: the first 72 of the password.
std::string_view effective_password(std::string_view password) {
  return password.substr(0, kMaxPasswordBytes);
}

// Runs the system's bcrypt over `password` with a "$2b$NN$<22 salt chars>" setting; the full
// 60-character result, or nullopt with errno set.
std::optional<std::string> run_bcrypt(std::string_view password, const std::string& setting) {
  std::string phrase(effective_password(password));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  std::optional<std::string> result;
  if (out && out[0] != '*')
    result = std::string(out);
  else if (errno == 0)
    errno = EINVAL;
  int saved = errno;
  explicit_bzero(phrase.data(), phrase.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  errno = saved;
  return result;
}

std::string cost_setting(unsigned cost, std::string_view salt_chars) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "$2b$%02u$", cost);
  return std::string(prefix) + std::string(salt_chars);
}

AppError verify_error(std::string message) {
  return AppError("VERIFY_ERROR", std::move(message));
}

std::string cost_range_text(std::uint64_t cost) {
  return "Cost needs to be between " + std::to_string(kBcryptMinCost) + " and " +
         std::to_string(kBcryptMaxCost) + ", got " + std::to_string(cost);
}

// Decodes bcrypt's Base64; VERIFY_ERROR "Base64 error: ..." when it does not decode.
std::string decode_bcrypt_base64(std::string_view text) {
  try {
    return crypto::base64_decode(text, kBcryptBase64);
  } catch (const crypto::DecodeError& e) {
    throw verify_error(std::string("Base64 error: ") + e.what());
  }
}

// The cost as an unsigned 32-bit number: an optional "+" and decimal digits.
std::optional<std::uint32_t> parse_cost(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string hash_password_with_cost(std::string_view password, unsigned cost) {
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) throw AppError("HASH_ERROR", cost_range_text(cost));
  if (effective_password(password).find('\0') != std::string_view::npos)
    throw AppError("HASH_ERROR", "password contains a NUL byte");
  unsigned char salt[kSaltBytes];
  try {
    random_bytes(salt, sizeof salt);
  } catch (const AppError& e) {
    throw AppError("HASH_ERROR", e.message);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (!crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                        sizeof setting))
    throw AppError("HASH_ERROR", system_error_text(errno));
  explicit_bzero(salt, sizeof salt);
  auto hashed = run_bcrypt(password, setting);
  if (!hashed) throw AppError("HASH_ERROR", system_error_text(errno));
  return *hashed;
}

std::string hash_password(std::string_view password) {
  return hash_password_with_cost(password, kLockPasswordCost);
}

namespace {

// A stored hash taken apart; throws VERIFY_ERROR with the verifier's text for a hash it cannot use.
struct ParsedHash {
  std::uint32_t cost;
  std::string_view salt_chars;
  std::string expected;
};

ParsedHash parse_password_hash(std::string_view stored) {
  // 1. Three non-empty parts between the "$" signs.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find('$', start);
    if (end == std::string_view::npos) end = stored.size();
    if (end > start) parts.push_back(stored.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 3) throw verify_error("Invalid hash: " + std::string(stored));

  // 2. Version.
  std::string_view version = parts[0];
  if (version != "2a" && version != "2b" && version != "2x" && version != "2y")
    throw verify_error("Invalid Prefix: " + std::string(version));

  // 3. Cost is a number.
  std::optional<std::uint32_t> cost = parse_cost(parts[1]);
  if (!cost) throw verify_error("Invalid Cost: " + std::string(parts[1]));

  // 4. Salt and hash: 53 bytes, the salt ending on a character boundary.
  std::string_view rest = parts[2];
  if (rest.size() != kSaltChars + kHashChars || (static_cast<unsigned char>(rest[kSaltChars]) & 0xc0) == 0x80)
    throw verify_error("Invalid hash: " + std::string(stored));
  std::string_view salt_chars = rest.substr(0, kSaltChars);
  std::string_view hash_chars = rest.substr(kSaltChars);

  // 5. Salt decodes to 16 bytes.
  const std::string salt = decode_bcrypt_base64(salt_chars);
  if (salt.size() != kSaltBytes)
    throw verify_error("Invalid salt len: expected 16, received " + std::to_string(salt.size()));

  // 6. Cost range.
  if (*cost < kBcryptMinCost || *cost > kBcryptMaxCost) throw verify_error(cost_range_text(*cost));

  // 7. The stored hash decodes.
  return {*cost, salt_chars, decode_bcrypt_base64(hash_chars)};
}

}  // namespace

bool is_usable_password_hash(std::string_view stored) {
  try {
    parse_password_hash(stored);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

bool verify_password_hash(std::string_view password, std::string_view stored) {
  const ParsedHash parsed = parse_password_hash(stored);

  // A NUL byte would end the password early inside the system's bcrypt.
  if (effective_password(password).find('\0') != std::string_view::npos) return false;

  auto computed = run_bcrypt(password, cost_setting(parsed.cost, parsed.salt_chars));
  if (!computed || computed->size() < kHashChars) throw verify_error(system_error_text(errno));
  const std::string actual =
      decode_bcrypt_base64(std::string_view(*computed).substr(computed->size() - kHashChars));
  return crypto::constant_time_equal(actual, parsed.expected);
}

}  // namespace corvane
