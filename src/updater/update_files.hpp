#pragma once
// File operations of the updater: never following a symbolic link, failing with the system's text.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// open(2) with O_NOFOLLOW | O_CLOEXEC added; TextError with os_error_text on failure.
int open_nofollow(const std::filesystem::path& path, int flags, unsigned mode = 0600);
// The whole file; TextError on failure.
std::string read_file_nofollow(const std::filesystem::path& path);

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; false with errno set when close(2) fails.
  bool close();

 private:
  int fd_;
};

}  // namespace corvane
