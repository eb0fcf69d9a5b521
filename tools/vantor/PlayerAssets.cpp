/*
 * Brotli-compresses a package at a quality chosen from its bytes and builds the asset table the
 * player is served from. Each key in kPlayerKeys is filled in order. "/data.pkg" gets the
 * compressed package, every other key is copied from the embedded table, and a key missing there
 * throws. Timing and sizes are printed only when stderr is a terminal.
 */
#include "PlayerAssets.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Brotli.h"
#include "EmbeddedAssets.h"

namespace vantor {

std::unique_ptr<PlayerAssets> loadPlayerAssets(const std::filesystem::path& packagePath,
                                               const std::vector<uint8_t>& packageBytes) {
  auto result = std::make_unique<PlayerAssets>();
  const bool terminal = isatty(STDERR_FILENO);
  const int quality = assets::chooseBrotliQuality(packageBytes);
  auto start = std::chrono::steady_clock::now();
  if (terminal)
    std::fprintf(stderr, "compressing %s (%.1f MB, quality %d)...", packagePath.c_str(),
                 packageBytes.size() / 1e6, quality);
  result->packageStream = assets::brotliEncode(packageBytes, quality);
  result->packageSize = packageBytes.size();
  if (terminal)
    std::fprintf(stderr, " %.1f MB in %.1f s\n", result->packageStream.size() / 1e6,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  std::vector<assets::AssetEntry> entries;
  assets::AssetTable front = assets::embeddedAssetTable();
  for (std::string_view key : assets::kPlayerKeys) {
    if (key == "/data.pkg") {
      // The entry pairs the compressed stream with the package's size before compression.
      entries.push_back({key, result->packageStream, result->packageSize});
    } else if (const assets::AssetEntry* e = front.find(key)) {
      entries.push_back(*e);
    } else {
      throw std::runtime_error("this vantor was built without " + std::string(key));
    }
  }
  result->table = assets::AssetTable(std::move(entries));
  return result;
}

}  // namespace vantor
