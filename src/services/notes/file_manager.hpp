#pragma once
// Showing a file selected in the desktop's file manager.

#include <filesystem>

#include "platform/app_handle.hpp"

namespace corvane::notes {

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems over D-Bus) to show `path`
// selected; where no file manager answers, falls back to `opener.reveal_path`. Throws AppError when the
// fallback fails too.
void show_in_file_manager(const std::filesystem::path& path, Opener& opener);

}  // namespace corvane::notes
