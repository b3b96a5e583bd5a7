/*
 * Derives the device identifier and the readable device label. The identifier path gathers
 * hardware facts, joins them into one text and hashes it; the label path combines host name and
 * system version. The two share no data, so renaming the host changes the label but not the
 * identifier.
 */
#include "services/auth/device_identity.hpp"

#include "utils/crypto.hpp"

namespace corvane {

DeviceFacts gather_device_facts() {
  DeviceFacts f;
  f.cpu_brand = read_cpu_brand();
  f.sensor_labels = read_sensor_labels();
  f.interfaces = read_network_interfaces();
  return f;
}

// Case-sensitive, and returns the whole label, not just the matching words.
std::string board_text(const std::vector<std::string>& sensor_labels) {
  for (const auto& label : sensor_labels) {
    bool motherboard = label.find("Motherboard") != std::string::npos;
    bool base_board = label.find("Base Board") != std::string::npos;
    if (motherboard || base_board) return label;
  }
  return {};
}

std::string interface_text(const std::vector<NetInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    // An all-zero address, as the loopback interface has, tells no machine apart. Hardware-backed
    // interfaces come first in the gathered list and so win over virtual ones.
    if (ni.mac.empty() || ni.mac == "00:00:00:00:00:00") continue;
    return ni.name + ":" + ni.mac;
  }
  return {};
}

// The separators stay even when a fact is empty: with nothing readable the text is
// "|||corvane-device". Any change to order or separators gives every machine a new identifier.
std::string device_id_source_text(const DeviceFacts& facts) {
  std::string text = facts.cpu_brand;
  text += '|';
  text += board_text(facts.sensor_labels);
  text += '|';
  text += interface_text(facts.interfaces);
  text += '|';
  text += kDeviceAppTag;
  return text;
}

std::string device_id_from_facts(const DeviceFacts& facts) {
  return "corvane-" + crypto::sha256_hex(device_id_source_text(facts));
}

std::string device_name_from(const std::optional<std::string>& host,
                             const std::optional<std::string>& os_long,
                             const std::optional<std::string>& os_short) {
  // Without a host or long version, a short version "Linux 6.1.0" gives "unknown (Linux 6.1.0)".
  std::string h = host && !host->empty() ? *host : "unknown";
  std::string os = os_long && !os_long->empty()     ? *os_long
                   : os_short && !os_short->empty() ? *os_short
                                                    : "unknown OS";
  return h + " (" + os + ")";
}

std::string compute_device_id() {
  return device_id_from_facts(gather_device_facts());
}

std::string compute_device_name() {
  return device_name_from(read_host_name(), read_os_long_version(), read_os_short_version());
}

DeviceIdentity compute_device_identity() {
  return DeviceIdentity{compute_device_id(), compute_device_name()};
}

}  // namespace corvane
