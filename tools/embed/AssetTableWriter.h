// Writes the embedded asset table as an assembler file: every entry's brotli
// stream is pulled in with `.incbin`, so even a large package assembles in
// seconds. The symbols match host/EmbeddedAssets.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantor::embed {

struct TableFile {
  std::string key;                    // "/engine.js"
  std::filesystem::path streamPath;   // file holding the entry's brotli stream
  std::uint64_t decodedSize = 0;
};

// The assembler source of a table of `files`, with `productName` as the
// player's display name.
std::string assetTableAssembly(const std::vector<TableFile>& files, const std::string& productName);

// Compresses `data` with the quality its content suggests and writes the
// stream to `streamPath`. Returns the table entry.
TableFile compressToFile(const std::string& key, std::span<const uint8_t> data,
                         const std::filesystem::path& streamPath);

// Reads a whole file; throws std::runtime_error naming the file on failure.
std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const uint8_t> data);

}  // namespace vantor::embed
