#pragma once
// Shared by the backup benchmarks: a private app data folder, temp folder and key-file credential store
// under one root that goes away at exit, incompressible bytes, folder sizes and the peak resident memory.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/credential_store.hpp"
#include "utils/error.hpp"

namespace corvane::bench {

namespace fs = std::filesystem;

struct BackupBenchEnv {
  fs::path root;
  explicit BackupBenchEnv(const std::string& name) {
    root = fs::temp_directory_path() / (name + "-" + random_alnum_string(6));
    fs::create_directories(root / "tmp");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    CredentialStore::Options o;
    o.use_keyring = false;
    o.key_file = root / "keys" / "credential.key";
    set_credential_store(std::make_shared<CredentialStore>(o));
  }
  ~BackupBenchEnv() { fs::remove_all(root); }
};

inline std::string random_bytes_of(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

inline uint64_t folder_size(const fs::path& p) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += it->file_size(e2);
  }
  return total;
}

// Peak resident memory since the last reset, in MB.
inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
inline double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace corvane::bench
