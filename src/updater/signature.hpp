#pragma once
// Checks a downloaded installer against the minisign public key built into this program.

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kUpdaterLogTarget = "app_lib::updater";
// What a build without a release key says when asked for updates.
inline constexpr std::string_view kUpdatesNotConfigured = "updates are not configured in this build";

// The trust anchor of the self-updater: the Base64 text of a minisign public key file, set by whoever
// builds releases (CMake cache string CORVANE_UPDATER_PUBKEY). Empty in a build without one: such a
// build never trusts a downloaded installer and its update check finds nothing newer.
std::string_view builtin_updater_pubkey();

// Verifies `bytes` against `signature_text` (the Base64 text of a minisign signature file) with the
// built-in key. Throws TextError: the Base64 decoder's or the UTF-8 check's text, the minisign
// reader's text, or "signature verify failed: {}".
void verify_update_signature(std::string_view bytes, std::string_view signature_text);
// The same with another key (Base64 of a public key file).
void verify_update_signature(std::string_view bytes, std::string_view signature_text,
                             std::string_view pubkey_text);

}  // namespace corvane
