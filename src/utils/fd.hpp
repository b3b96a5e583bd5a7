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
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release();
  // Closes now; false with errno set when the close reports a failure (a write that did not reach the
  // disk). Closing an empty owner succeeds.
  bool close() noexcept;
  // The same, failing with IO_ERROR.
  void close_checked();

 private:
  int fd_;
};

}  // namespace corvane
