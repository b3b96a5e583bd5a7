#pragma once
// Zip archives: our writer (stored, deflate, and XZ as method 95, which the packaged zip libraries do
// not write) and a reader on libarchive's seekable zip reader (deflate, bzip2, XZ, zstd, ...).
//
//   zip::Writer w(path, {.workers = 4});
//   w.add_file("app_data/a.db", "/path/a.db", zip::Method::Xz);
//   w.add_bytes("word/document.xml", xml, zip::Method::Deflate);
//   w.finish();
//
// Entries are written in the order they are added; with more than one worker, small entries compress in
// parallel and large files are compressed in blocks by several threads. Every entry carries one
// last-modified time (MS-DOS form), the UTF-8 flag when its name is not ASCII, and ZIP64 records where an
// offset or the entry count needs them. A file of 4 GiB or more is refused ("Large file option has not
// been set: {entry name}"). Failures: ZIP_ERROR for the archive, IO_ERROR for the files read and written.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/fd.hpp"

namespace corvane::zip {

enum class Method : uint16_t { Stored = 0, Deflate = 8, Xz = 95 };

// The MS-DOS date and time of a Unix time read as UTC; 1980-01-01 00:00:00 outside 1980 to 2107.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0x21;
};
DosTime dos_time(std::time_t unix_secs);

struct WriterOptions {
  unsigned workers = 1;              // compressing threads (1: everything on the caller's thread)
  std::optional<std::time_t> mtime;  // the entries' time; the clock at construction when unset
};

class Writer {
 public:
  // Creates (or truncates) the archive file, mode 0600.
  explicit Writer(const std::filesystem::path& path, WriterOptions options = {});
  ~Writer();  // an unfinished archive is left as it is (the caller removes it)
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add_bytes(std::string_view name, std::string data, Method method);
  void add_file(std::string_view name, const std::filesystem::path& file, Method method);
  // The content of a file already open (read from its current position to its end); the descriptor is
  // closed once the entry is written.
  void add_fd(std::string_view name, UniqueFd file, Method method);
  // Writes the entries still pending, the central directory and the end records, and closes the file.
  void finish();
  // The archive's length after finish().
  uint64_t size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One entry of an archive being read.
struct Entry {
  std::string name;           // as libarchive decodes it (UTF-8)
  bool name_has_nul = false;  // the stored name holds a NUL byte (the decoded name is cut there)
};

class Reader {
 public:
  // Opens the archive and reads its central directory: ZIP_ERROR "invalid Zip archive: ..." when it is
  // not one, IO_ERROR when the file cannot be opened.
  explicit Reader(const std::filesystem::path& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, nothing after the last; ZIP_ERROR when its header cannot be read.
  std::optional<Entry> next();
  // Copies the current entry's data into the file descriptor; IO_ERROR for a damaged entry or a failed
  // write.
  void copy_data(int fd);
  std::string read_data();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::zip
