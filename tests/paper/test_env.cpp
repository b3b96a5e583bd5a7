// The paper suite keeps its temporary app data folders in memory when it can: its tests create and
// commit many small SQLite transactions, and a disk sync per commit would make the suite slow.

#include <unistd.h>

#include <cstdlib>

namespace {

const bool kMemoryTmp = [] {
  if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

}  // namespace
