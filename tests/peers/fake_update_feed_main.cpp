// build/fake-update-feed: the update feed stand-in for trying the updater by hand. It serves
// /latest.json and one installer from files given on the command line:
//   fake-update-feed --installer FILE --signature FILE.minisig --version 0.2.15 [--notes TEXT] [--seconds N]
// and prints its base URL as the first line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "peers/fake_update_feed.hpp"
#include "utils/crypto.hpp"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "fake-update-feed: cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string installer, signature, version = "0.2.15";
  std::optional<std::string> notes;
  long seconds = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--installer")
      installer = value;
    else if (key == "--signature")
      signature = value;
    else if (key == "--version")
      version = value;
    else if (key == "--notes")
      notes = value;
    else if (key == "--seconds")
      seconds = std::atol(value.c_str());
  }
  if (installer.empty() || signature.empty()) {
    std::cerr
        << "usage: fake-update-feed --installer FILE --signature FILE.minisig [--version V] [--notes T]\n";
    return 2;
  }
  corvane::peers::FakeUpdateFeed feed;
  feed.set_installer(slurp(installer));
  feed.set_manifest(corvane::peers::FakeUpdateFeed::manifest_json(
      version, feed.installer_url(), corvane::crypto::base64_encode(slurp(signature)), notes, true));
  std::cout << feed.base_url() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
