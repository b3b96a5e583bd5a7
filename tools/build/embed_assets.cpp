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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <input folder> <output .cpp> <output .bin>\n";
    return 2;
  }
  const fs::path input = argv[1], out_cpp = argv[2], out_bin = argv[3];
  try {
    const corvane::PackedAssets packed = corvane::pack_asset_folder(input);
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin.write(packed.blob.data(), static_cast<std::streamsize>(packed.blob.size()));
    bin.close();
    if (!bin) throw std::runtime_error("cannot write " + out_bin.string());

    // Only rewrite the source when it changed, so an unchanged front end does not recompile.
    const std::string text = corvane::asset_table_source(packed, out_bin, input);
    if (!fs::exists(out_cpp) || read_all(out_cpp) != text) {
      std::ofstream cpp(out_cpp, std::ios::trunc);
      cpp << text;
      cpp.close();
      if (!cpp) throw std::runtime_error("cannot write " + out_cpp.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
