// The embedded asset table: an immutable map from absolute key ("/engine.js")
// to one brotli stream holding that file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantor::assets {

struct AssetEntry {
  std::string_view key;              // "/" + path, case-sensitive
  std::span<const uint8_t> stream;   // brotli stream
  std::size_t decodedSize = 0;       // size hint for the decoder; 0 when unknown
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {}

  // Exact-match lookup; nullptr on a miss.
  const AssetEntry* find(std::string_view key) const {
    for (const AssetEntry& e : entries_)
      if (e.key == key) return &e;
    return nullptr;
  }
  const std::vector<AssetEntry>& entries() const { return entries_; }

 private:
  std::vector<AssetEntry> entries_;
};

// The four keys every player table holds.
inline constexpr std::string_view kPlayerKeys[] = {"/index.html", "/engine.js", "/icon.png",
                                                   "/data.pkg"};

}  // namespace vantor::assets
