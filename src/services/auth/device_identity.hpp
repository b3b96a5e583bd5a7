#pragma once
// The identity of this machine towards the remote signal service: an identifier derived from its
// processor, board sensor and network hardware, and a readable label from its host name and system
// version. Both are computed afresh at every call and never fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"

namespace corvane {

// Mixed into every device identifier; fixed in every build and on every machine.
inline constexpr std::string_view kDeviceAppTag = "corvane-device";

// The hardware facts the identifier is made from.
struct DeviceFacts {
  std::string cpu_brand;
  std::vector<std::string> sensor_labels;
  std::vector<NetInterface> interfaces;  // in the order in which they are to be considered
};

DeviceFacts gather_device_facts();

// The first sensor label containing "Motherboard" or "Base Board"; empty when none does.
std::string board_text(const std::vector<std::string>& sensor_labels);
// "{name}:{mac}" of the first interface whose address is neither empty nor all zeros; empty when none.
std::string interface_text(const std::vector<NetInterface>& interfaces);
// "{cpu}|{board}|{interface}|{tag}", the text that is hashed.
std::string device_id_source_text(const DeviceFacts& facts);
// "corvane-" followed by the lower-case hex SHA-256 of device_id_source_text (72 characters).
std::string device_id_from_facts(const DeviceFacts& facts);

// "{host} ({os})": host falls back to "unknown", os to the short version and then "unknown OS".
std::string device_name_from(const std::optional<std::string>& host,
                             const std::optional<std::string>& os_long,
                             const std::optional<std::string>& os_short);

std::string compute_device_id();
std::string compute_device_name();

// Both, computed once for one sign-in (the request and the session it stores).
struct DeviceIdentity {
  std::string id;
  std::string name;
};
DeviceIdentity compute_device_identity();

}  // namespace corvane
