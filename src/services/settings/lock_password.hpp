#pragma once
// The app lock password: only its bcrypt hash is kept (settings field `lock_password_hash`).

#include <string>
#include <string_view>

namespace corvane {

// Cost of every hash made here ("$2b$12$...", 60 characters).
inline constexpr unsigned kLockPasswordCost = 12;
inline constexpr unsigned kBcryptMinCost = 4;
inline constexpr unsigned kBcryptMaxCost = 31;

// The bcrypt hash of the password's UTF-8 bytes: version 2b, cost 12, a fresh random 16-byte salt.
// Only the first 72 bytes count. Throws AppError {"HASH_ERROR", ...} when the hasher fails or when
// those 72 bytes hold a NUL byte (the system's bcrypt stops at NUL, so such a password would be
// silently shortened).
std::string hash_password(std::string_view password);

// As hash_password with another cost (4 to 31); tests and tools use it to keep bcrypt cheap.
std::string hash_password_with_cost(std::string_view password, unsigned cost);

// Whether the password matches a stored hash of version 2a, 2b, 2x or 2y and any cost from 4 to 31
// (the version letters do not change the computation). False for a well-formed hash of another
// password, and for a password whose first 72 bytes hold a NUL byte. A stored text that cannot be
// checked throws AppError {"VERIFY_ERROR", <first thing wrong with it>}.
bool verify_password_hash(std::string_view password, std::string_view stored_hash);

// Whether verify_password_hash can check passwords against this stored text (it would not throw).
bool is_usable_password_hash(std::string_view stored_hash);

}  // namespace corvane
