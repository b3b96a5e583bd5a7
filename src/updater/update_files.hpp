#pragma once
// File operations of the updater: never following a symbolic link, failing with the system's text.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace corvane {

// open(2) with O_NOFOLLOW | O_CLOEXEC added; TextError with os_error_text on failure.
int open_nofollow(const std::filesystem::path& path, int flags, unsigned mode = 0600);
// The whole file; TextError on failure.
std::string read_file_nofollow(const std::filesystem::path& path);

}  // namespace corvane
