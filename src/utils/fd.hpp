#pragma once
// File descriptors: an owner that closes, and reads and writes that go on until done.

#include <cstddef>
#include <string_view>

namespace corvane {

// Low-level file I/O on descriptors (IO_ERROR on failure): every byte written; up to `n` bytes read (fewer
// only at the end of the file).
void write_all(int fd, std::string_view bytes);
std::size_t read_up_to(int fd, char* out, std::size_t n);

// Owns a file descriptor, closed when the object ends.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release();
  // Closes now; IO_ERROR when the close reports a failure (a write that did not reach the disk).
  void close_checked();

 private:
  int fd_;
};

}  // namespace corvane
