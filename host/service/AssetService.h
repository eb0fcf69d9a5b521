// Answers requests to the application origin from the embedded asset table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "AssetTable.h"
#include "ByteBuffer.h"

namespace vantor::assets {

struct AssetResponse {
  int status = 200;
  std::string contentType;
  ByteBuffer body;
  std::string key;  // the table key finally served; empty with status 500
};

using DebugLog = std::function<void(std::string_view)>;

// The request path relative to `origin`: query and fragment cut, one
// trailing "/" removed, percent-decoded (invalid UTF-8 becomes U+FFFD), then
// "index.html" when empty, else without its leading character. A URL outside
// the origin gives "index.html".
std::string requestPath(std::string_view url, std::string_view origin);

// The table key of a request path: "/" + its components, where "/" and "\"
// both separate and empty and "." components are dropped.
std::string lookupKey(std::string_view path);

// Percent-decodes `text`; malformed escapes stay as they are and byte
// sequences that are not UTF-8 become U+FFFD.
std::string percentDecode(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

class AssetService {
 public:
  AssetService(const AssetTable& table, std::string origin, DebugLog debug = {})
      : table_(table), origin_(std::move(origin)), debug_(std::move(debug)) {}

  // Resolves `url` against the table with the page fallbacks and decodes the
  // entry. Never throws: failures answer 500 with the error text.
  AssetResponse serve(std::string_view url) const;

 private:
  const AssetTable& table_;
  std::string origin_;
  DebugLog debug_;
};

}  // namespace vantor::assets
