#pragma once
// The error record every command and service fails with, and the app data folder helpers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// {code, message}. Thrown by services; the dispatcher turns it into the rejected call's value.
struct AppError : std::exception {
  std::string code;
  std::string message;

  AppError() = default;
  AppError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  const char* what() const noexcept override;
  // "CODE: message", the form used in log records and other texts.
  std::string to_text() const { return code + ": " + message; }

  bool operator==(const AppError& o) const { return code == o.code && message == o.message; }

 private:
  mutable std::string what_;
};

// Failures of commands whose errors are plain text (live orders, updater).
struct TextError : std::exception {
  std::string text;
  explicit TextError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

AppError app_error(std::string_view code, std::string_view message);

// The system's description of an errno value with its number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Conversions from lower-level failures.
AppError io_error(const std::error_code& ec);
AppError io_error(const std::filesystem::filesystem_error& e);
AppError io_error_text(std::string text);
AppError sqlite_error(std::string text);
AppError json_error(std::string text);

// {"code": ..., "message": ...} in that order.
nlohmann::ordered_json app_error_to_value(const AppError& e);
// The compact text form.
std::string app_error_json(const AppError& e);

// The app data folder (created when missing), or DIR_ERROR / IO_ERROR.
std::filesystem::path app_data_dir();

void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes through a temporary file in the same folder, flushed and renamed over the target,
// so a reader never sees a half-written file. `mode` applies to the new file. On failure the temporary
// file is removed and a file already at `path` stays as it was.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The same for content made piece by piece: `fill` hands each piece to the `write` it is given. What
// `fill` throws is the failure.
using FileWrite = std::function<void(std::string_view bytes)>;
void write_file_atomic_with(const std::filesystem::path& path,
                            const std::function<void(const FileWrite&)>& fill, unsigned mode = 0644);
// For tests: a folder whose file system fills up. The files that write_file and write_file_atomic(_with)
// write below `folder` get `room` more bytes in all; the write that passes it writes what fits and fails
// with ENOSPC, as on a full disk. An empty `folder` lifts it.
void simulate_full_disk(const std::filesystem::path& folder, std::uint64_t room);
std::string read_file(const std::filesystem::path& path);
void remove_file_if_exists(const std::filesystem::path& path);
void ensure_dir(const std::filesystem::path& path);

// Random text over a-z0-9 from a CSPRNG, without modulo bias.
std::string random_alnum_string(std::size_t length);
// Fills `out` from the operating system's CSPRNG.
void random_bytes(void* out, std::size_t n);
// A random UUID, version 4, lower-case hyphenated.
std::string uuid_v4();

}  // namespace corvane
