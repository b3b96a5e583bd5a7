/*
 * Collects descriptive facts about the machine: processor name, sensor labels, network interfaces,
 * host name and system version. Most come from small text files under paths the caller passes in,
 * read whole, trimmed and checked by the helpers at the top; the rest come from gethostname and
 * uname. Missing or malformed input leads to an empty or absent value, or to a shorter list. The
 * functions keep no state between calls and can be called in any order.
 */
#include "platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Reads to the end instead of asking for the size first, since procfs files usually report a size
// of 0. An empty file gives an empty string, not nothing.
std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The result points into the caller's text, which must outlive it. isspace needs the unsigned char
// cast because negative values are outside its range.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Directory order is unspecified, so sorting keeps results stable. The comparison is by bytes,
// which puts hwmon10 before hwmon2. An unreadable folder gives an empty list.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string read_cpu_brand(const fs::path& cpuinfo) {
  auto text = read_small_file(cpuinfo);
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  bool in_first = false;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (trim_ascii(l).empty()) {
      if (in_first) break;  // end of the first processor's block
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim_ascii(l.substr(0, colon));
    if (key == "processor") {
      if (in_first) break;
      in_first = true;
      continue;
    }
    if (in_first && key == "model name") {
      auto value = l.substr(colon + 1);
      // Only the one space after the colon goes; other spacing in the name is kept.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!is_valid_utf8(value)) return {};
      return std::string(value);
    }
  }
  return {};
}

std::vector<std::string> read_sensor_labels(const fs::path& hwmon_root) {
  std::vector<std::string> labels;
  for (const auto& dev : sorted_entries(hwmon_root)) {
    if (auto name = read_small_file(dev / "name")) {
      auto t = trim_ascii(*name);
      if (!t.empty()) labels.emplace_back(t);
    }
    for (const auto& f : sorted_entries(dev)) {
      auto fname = f.filename().string();
      // The length test keeps the offset below from wrapping and rejects a file named just
      // "_label". For "temp1_label", 11 characters, the comparison starts at 5.
      if (fname.size() <= 6 || fname.compare(fname.size() - 6, 6, "_label") != 0) continue;
      if (auto label = read_small_file(f)) {
        auto t = trim_ascii(*label);
        if (!t.empty()) labels.emplace_back(t);
      }
    }
  }
  return labels;
}

std::string normalize_mac(std::string_view text) {
  text = trim_ascii(text);
  if (text.size() != 17) return {};
  std::string out;
  out.reserve(17);
  // Six pairs and five separators make 17 characters, with pair i at i * 3. The last pair sits at
  // 15 and 16 and has no separator, so index 17 must not be read. "AA-BB-CC-DD-EE-0F" becomes
  // "aa:bb:cc:dd:ee:0f".
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t p = i * 3;
    int hi = hex_value(text[p]), lo = hex_value(text[p + 1]);
    if (hi < 0 || lo < 0) return {};
    if (i < 5 && text[p + 2] != ':' && text[p + 2] != '-') return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[hi];
    out += kDigits[lo];
    if (i < 5) out += ':';
  }
  return out;
}

std::vector<NetInterface> read_network_interfaces(const fs::path& net_root) {
  std::vector<NetInterface> hardware, other;
  for (const auto& dir : sorted_entries(net_root)) {
    NetInterface ni;
    ni.name = dir.filename().string();
    if (auto addr = read_small_file(dir / "address")) ni.mac = normalize_mac(*addr);
    std::error_code ec;
    // In sysfs an interface backed by a device has this entry, while a virtual one such as lo has
    // none. Hardware goes first, by name within each group: br0, eth0, lo, wlan0 becomes eth0,
    // wlan0, br0, lo.
    bool has_device = fs::exists(dir / "device", ec) && !ec;
    (has_device ? hardware : other).push_back(std::move(ni));
  }
  hardware.insert(hardware.end(), std::make_move_iterator(other.begin()),
                  std::make_move_iterator(other.end()));
  return hardware;
}

std::optional<std::string> read_host_name() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the name is terminated even if it was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> read_os_long_version(const fs::path& os_release) {
  std::optional<std::string> text;
  if (os_release.empty()) {
    text = read_small_file("/etc/os-release");
    if (!text) text = read_small_file("/usr/lib/os-release");
  } else {
    text = read_small_file(os_release);
  }
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_ascii(line);
    if (l.rfind("PRETTY_NAME=", 0) != 0) continue;
    l.remove_prefix(12);
    std::string value;
    if (!l.empty() && (l.front() == '"' || l.front() == '\'')) {
      char q = l.front();
      l.remove_prefix(1);
      // Stops at the matching quote and ignores what follows. A backslash escapes the next
      // character only inside double quotes, so "A \"B\"" yields A "B"; in single quotes it is
      // kept.
      for (std::size_t i = 0; i < l.size() && l[i] != q; ++i) {
        if (l[i] == '\\' && q == '"' && i + 1 < l.size()) ++i;
        value += l[i];
      }
    } else {
      value = std::string(l);
    }
    // The first PRETTY_NAME line decides: an empty or invalid value gives nothing, and later lines
    // are not tried.
    if (value.empty() || !is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_os_short_version() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string out = u.sysname;
  if (out.empty()) return std::nullopt;
  if (u.release[0]) out += std::string(" ") + u.release;
  return out;
}

}  // namespace corvane
