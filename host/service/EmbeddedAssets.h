// The asset table linked into this executable by the asset table tool.
#pragma once

#include <cstdint>
#include <string_view>

#include "AssetTable.h"

extern "C" {
// Layout shared with the linked table; key is read through keyLength, so it need not be
// NUL-terminated.
struct VantorEmbeddedAsset {
  const char* key;
  std::uint64_t keyLength;
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t decodedSize;
};
extern const VantorEmbeddedAsset vantor_asset_table[];
extern const std::uint64_t vantor_asset_count;
// Read as a NUL-terminated string by embeddedProductName.
extern const char vantor_product_name[];
}

namespace vantor::assets {

inline AssetTable embeddedAssetTable() {
  std::vector<AssetEntry> entries;
  for (std::uint64_t i = 0; i < vantor_asset_count; ++i) {
    const VantorEmbeddedAsset& a = vantor_asset_table[i];
    // Entries view the linked bytes in place; no asset data is copied.
    entries.push_back({std::string_view(a.key, a.keyLength), {a.data, a.size}, a.decodedSize});
  }
  return AssetTable(std::move(entries));
}

inline std::string_view embeddedProductName() { return vantor_product_name; }

}  // namespace vantor::assets
