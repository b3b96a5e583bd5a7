/*
 * Checks how facts about a machine become its identifier and display name, and how those facts are
 * read. The identity tests pass hand-made facts to the joining and hashing functions and compare
 * fixed strings, then call the compute functions on the real machine, where only shape and
 * stability can be tested. The reader tests lay out small copies of system files in a temporary
 * folder and pass its paths, so their results don't depend on the host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/system_info.hpp"
#include "services/auth/device_identity.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before a reader opens it; binary
// mode keeps the bytes as given.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DeviceIdentity, IdIsPrefixAndSha256OfTheJoinedFacts) {
  DeviceFacts facts;
  facts.cpu_brand = "cpu";
  // Empty facts keep their separators, so a missing board or interface leaves a gap instead of
  // shifting the later parts.
  EXPECT_EQ(device_id_source_text(facts), "cpu|||corvane-device");
  EXPECT_EQ(device_id_from_facts(facts),
            "corvane-e496acac3dadb68ac64986683d40e7a3c43ec55769d199c245dc9f2dbdee79be");
  EXPECT_EQ(kDeviceAppTag.size(), 14u);
}

TEST(DeviceIdentity, PicksTheFirstQualifyingInterfaceAndBoardLabel) {
  DeviceFacts facts;
  facts.cpu_brand = "Intel(R) Xeon(R) CPU";
  // "Base Board 2" and wlp2s0 would qualify too but come later; lo and tun0 are passed over for
  // their zero and empty addresses.
  facts.sensor_labels = {"coretemp", "Package id 0", "ASUS Motherboard", "Base Board 2"};
  facts.interfaces = {{"lo", "00:00:00:00:00:00"},
                      {"tun0", ""},
                      {"enp3s0", "52:54:00:12:34:56"},
                      {"wlp2s0", "aa:bb:cc:dd:ee:ff"}};
  EXPECT_EQ(device_id_source_text(facts),
            "Intel(R) Xeon(R) CPU|ASUS Motherboard|enp3s0:52:54:00:12:34:56|corvane-device");
  std::string id = compute_device_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("corvane-[0-9a-f]{64}"))) << id;
  EXPECT_EQ(id, compute_device_id()) << "the identifier is stable on one machine";
}

TEST(DeviceIdentity, BoardMatchesAreCaseSensitive) {
  EXPECT_EQ(board_text({"motherboard", "base board"}), "");
  EXPECT_EQ(board_text({"x", "Base Board Temp"}), "Base Board Temp");
}

TEST(DeviceIdentity, NameFallsBackPieceByPiece) {
  struct Case {
    std::optional<std::string> host, os_long, os_short;
    std::string expected;
  } cases[] = {
      {"box", "Debian GNU/Linux 12 (bookworm)", "Linux 6.1.0", "box (Debian GNU/Linux 12 (bookworm))"},
      {"box", std::nullopt, "Linux 6.1.0", "box (Linux 6.1.0)"},
      {"box", std::nullopt, std::nullopt, "box (unknown OS)"},
      {std::nullopt, "Debian", std::nullopt, "unknown (Debian)"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from(c.host, c.os_long, c.os_short), c.expected);
  EXPECT_FALSE(compute_device_name().empty());
}

TEST(SystemInfo, ReadsTheFirstProcessorsModelName) {
  support::TempDir dir;
  put(dir.path() / "cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7  CPU @ 2.0GHz\n\n"
      "processor\t: 1\nmodel name\t: Other\n\n");
  EXPECT_EQ(read_cpu_brand(dir.path() / "cpuinfo"), "Intel(R) Core(TM) i7  CPU @ 2.0GHz");
  // The blank line ends the first processor's block, so the model name of processor 1 must not be
  // picked up.
  put(dir.path() / "arm", "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nmodel name\t: late\n");
  EXPECT_EQ(read_cpu_brand(dir.path() / "arm"), "");
  // The bytes ff fe are not valid UTF-8; such a name counts as absent.
  put(dir.path() / "bad", "processor\t: 0\nmodel name\t: \xff\xfe\n");
  EXPECT_EQ(read_cpu_brand(dir.path() / "bad"), "");
  EXPECT_EQ(read_cpu_brand(dir.path() / "missing"), "");
}

TEST(SystemInfo, InterfacesComeHardwareFirstThenByName) {
  support::TempDir dir;
  fs::path net = dir.path() / "net";
  put(net / "wlp2s0" / "address", "AA:BB:CC:DD:EE:01\n");
  // A "device" entry marks hardware: the two interfaces that have one sort first by name, then
  // docker0, ipip0 and lo.
  fs::create_directories(net / "wlp2s0" / "device");
  put(net / "enp3s0" / "address", "aa:bb:cc:dd:ee:02\n");
  fs::create_directories(net / "enp3s0" / "device");
  put(net / "docker0" / "address", "02:42:ac:11:00:01\n");
  put(net / "lo" / "address", "00:00:00:00:00:00\n");
  // This is no six-byte hardware address, so ipip0 stays in the list with an empty mac.
  put(net / "ipip0" / "address", "0.0.0.0\n");
  auto list = read_network_interfaces(net);
  std::vector<std::string> names;
  for (const auto& ni : list) names.push_back(ni.name);
  EXPECT_EQ(names, (std::vector<std::string>{"enp3s0", "wlp2s0", "docker0", "ipip0", "lo"}));
  EXPECT_EQ(list[1].mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(list[3].mac, "");
  EXPECT_EQ(interface_text(list), "enp3s0:aa:bb:cc:dd:ee:02");
}

TEST(SystemInfo, SensorLabelsAndOsRelease) {
  support::TempDir dir;
  fs::path hw = dir.path() / "hwmon";
  // hwmon1 is written before hwmon0, so the expected order can't come from creation order.
  put(hw / "hwmon1" / "name", "nct6775\n");
  put(hw / "hwmon1" / "temp1_label", "SYSTIN\n");
  put(hw / "hwmon0" / "name", "acpitz\n");
  put(hw / "hwmon0" / "temp2_label", "Motherboard\n");
  EXPECT_EQ(read_sensor_labels(hw), (std::vector<std::string>{"acpitz", "Motherboard", "nct6775", "SYSTIN"}));

  put(dir.path() / "os-release",
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(read_os_long_version(dir.path() / "os-release"), "Debian GNU/Linux 12 (bookworm)");
  put(dir.path() / "plain", "PRETTY_NAME=Alpine\n");
  EXPECT_EQ(read_os_long_version(dir.path() / "plain"), "Alpine");
  // NAME does not stand in for a missing PRETTY_NAME.
  put(dir.path() / "none", "NAME=x\n");
  EXPECT_EQ(read_os_long_version(dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace corvane
