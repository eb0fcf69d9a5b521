// The asset table of a player for one package: the three front-end entries
// this tool carries, plus the package compressed on the spot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "AssetTable.h"

namespace vantor {

struct PlayerAssets {
  std::vector<uint8_t> packageStream;  // brotli stream of the package
  std::uint64_t packageSize = 0;
  assets::AssetTable table;            // points into packageStream and this executable
};

// Reads and compresses `packagePath` (quality chosen by content, progress on
// a terminal). Throws std::runtime_error with a message naming the file.
std::unique_ptr<PlayerAssets> loadPlayerAssets(const std::filesystem::path& packagePath,
                                               const std::vector<uint8_t>& packageBytes);

}  // namespace vantor
