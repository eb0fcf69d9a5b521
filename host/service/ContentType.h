// Content types of served assets: signature sniffing plus an extension table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantor::assets {

// The type whose signature the leading bytes carry, or an empty view.
std::string_view sniffContentType(std::span<const uint8_t> body);

// The type of a path's last "."-separated piece; "text/html" for any other.
std::string_view contentTypeForExtension(std::string_view path);

// Sniffed type (unless the path ends in ".svg" or the sniffer finds only
// "text/plain"), else the extension's type.
std::string_view contentTypeFor(std::string_view path, std::span<const uint8_t> body);

}  // namespace vantor::assets
