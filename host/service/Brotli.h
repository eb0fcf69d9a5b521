// Brotli decoding and encoding of whole buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ByteBuffer.h"

namespace vantor::assets {

// Decodes one complete brotli stream. `sizeHint` (0 when unknown) lets the
// output be allocated once. Returns false with a message on a damaged stream.
bool brotliDecode(std::span<const uint8_t> stream, std::size_t sizeHint, ByteBuffer& out,
                  std::string& error);

// The quality to compress `data` with: high for small or text-like content,
// moderate for large content, lowest for content that does not compress.
int chooseBrotliQuality(std::span<const uint8_t> data);

// Encodes `data` as one brotli stream at `quality` (0..11).
std::vector<uint8_t> brotliEncode(std::span<const uint8_t> data, int quality);

}  // namespace vantor::assets
