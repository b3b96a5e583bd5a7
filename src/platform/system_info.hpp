#pragma once
// What the machine tells about itself, for the device identifier and the device label: processor brand,
// sensor labels, network interfaces with their hardware addresses, host name and system version.
// Every reader gathers its facts afresh and never fails: what cannot be read comes back empty.
// The folders and files read are parameters so that tests can point them at a prepared tree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct NetInterface {
  std::string name;  // "enp3s0"
  std::string mac;   // "aa:bb:cc:dd:ee:ff"; empty when the interface has no six-byte address
};

// The "model name" of the first processor listed in /proc/cpuinfo, as the kernel writes it;
// empty when no processor is listed, its block has no such field, or the bytes are not valid UTF-8.
std::string read_cpu_brand(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// The labels of the hardware sensors (hwmon): for each device folder in name order, its "name" file
// and then its "*_label" files in name order.
std::vector<std::string> read_sensor_labels(const std::filesystem::path& hwmon_root = "/sys/class/hwmon");

// The network interfaces in a fixed order: first those backed by a hardware device (a "device" link
// in their folder), then the others, each group sorted by name. The address is normalised with
// normalize_mac.
std::vector<NetInterface> read_network_interfaces(const std::filesystem::path& net_root = "/sys/class/net");

// The host name (gethostname); none when it cannot be read or is empty.
std::optional<std::string> read_host_name();

// PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)"), unquoted; none when absent or empty.
// Without an explicit path, /etc/os-release and then /usr/lib/os-release are tried.
std::optional<std::string> read_os_long_version(const std::filesystem::path& os_release = {});

// The kernel's name and release from uname ("Linux 6.1.0-18-amd64"); none when uname fails.
std::optional<std::string> read_os_short_version();

// "aa:bb:cc:dd:ee:ff" for a six-byte address written in either case with ":" or "-" between the
// pairs; empty for anything else.
std::string normalize_mac(std::string_view text);

}  // namespace corvane
