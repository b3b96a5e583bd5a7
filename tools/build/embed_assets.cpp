// Build step: compresses every file of the front-end build folder with Brotli and writes the asset
// table the program is built with.
//
//   embed_assets <input folder> <output .cpp> <output .bin>
//
// The .bin holds the compressed streams one after the other; the .cpp includes it into read-only data
// and lists {key, offset, size} sorted by key, with the script hashes of the ".js" entries.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/asset_pack.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& p, const std::string& content) {
  if (fs::exists(p) && read_all(p) == content) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <input folder> <output .cpp> <output .bin>\n";
    return 2;
  }
  const fs::path input = argv[1], out_cpp = argv[2], out_bin = argv[3];
  try {
    const corvane::PackedAssets packed = corvane::pack_asset_folder(input);
    // Both outputs are rewritten only when they changed: a front end bundled anew with the same content
    // then neither recompiles the table nor links the programs again.
    write_if_changed(out_bin, packed.blob);
    write_if_changed(out_cpp, corvane::asset_table_source(packed, out_bin, input));
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
