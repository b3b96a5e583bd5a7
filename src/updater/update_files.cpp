/*
 * Opens and reads files by path, refusing a symbolic link in the last path component and turning
 * system errors into TextError.
 */
#include "updater/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/error.hpp"

namespace corvane {

int open_nofollow(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw TextError(os_error_text(errno));
  return fd;
}

std::string read_file_nofollow(const std::filesystem::path& path) {
  UniqueFd fd(open_nofollow(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw TextError(os_error_text(errno));
  // Asked of the open descriptor, not the path, so the answer concerns the very file that is read
  // below.
  if (!S_ISREG(st.st_mode)) throw TextError(os_error_text(EINVAL));
  std::string out;
  // The size is only a hint for the allocation; the loop reads until end of file, even if the file
  // has grown.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TextError(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace corvane
