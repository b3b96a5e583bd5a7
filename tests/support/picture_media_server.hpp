#pragma once

// A media server over an app data folder that holds one 4 KiB picture of 'x' bytes (kPictureUrl), for
// tests that check the media server keeps answering beside other work.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "services/servers/media_server.hpp"

namespace corvane::support {

inline constexpr const char* kPictureUrl = "/media/media/note/1/image/p.png";

// threads 0: the server's own default. Fails the test (ADD_FAILURE) and returns port 0 when it cannot start.
inline MediaServerStarted start_picture_media_server(const std::filesystem::path& app_dir, unsigned threads = 0) {
  const auto folder = app_dir / "media" / "note" / "1" / "image";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "p.png", std::ios::binary) << std::string(4096, 'x');
  MediaServerOptions options;
  options.root = MediaRoot{[d = app_dir] { return d; }};
  options.threads = threads;
  auto started = start_media_server(options);
  if (auto* error = std::get_if<std::string>(&started)) {
    ADD_FAILURE() << "the media server did not start: " << *error;
    return {};
  }
  return std::get<MediaServerStarted>(started);
}

}  // namespace corvane::support
