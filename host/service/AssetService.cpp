/*
 * Maps a request URL on the application origin to a decoded embedded asset. requestPath strips
 * origin, query and fragment and percent-decodes; lookupKey normalises the result into a table
 * key. serve tries the path, its .html and /index.html forms and the page fallback, and
 * brotli-decodes the first entry that decodes. HTML bodies are repaired to valid UTF-8 before
 * typing, and total failure becomes a 500 response instead of an exception.
 */
#include "AssetService.h"

#include <array>

#include "Brotli.h"
#include "ContentType.h"

namespace vantor::assets {
namespace {

// The UTF-8 encoding of U+FFFD, emitted once per rejected byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // lo and hi bound the second byte: E0 and F0 exclude overlong forms, ED excludes surrogates and
  // F4 stops at U+10FFFF; C0, C1 and F5 and above never lead.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else return 0;
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8SequenceLength(bytes, i);
    if (len == 0) {
      out += kReplacement;
      // Advancing one byte lets the next byte start afresh, so "\xE2(" becomes U+FFFD followed by
      // "(".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' decodes only with two hex digits after it; "%zz" or a lone trailing '%' is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return toValidUtf8(raw);
}

std::string requestPath(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view rest;
  if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/'))
    rest = url.substr(origin.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = percentDecode(rest);
  if (path.empty()) return "index.html";
  // Drop the "/" that follows the origin.
  return path.substr(1);
}

std::string lookupKey(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The <= bound visits the piece after the last separator, so "a\./b" gives "/a/b".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

AssetResponse AssetService::serve(std::string_view url) const {
  const std::string path = requestPath(url, origin_);
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string("index.html")};
  // Kept when every candidate misses; a decode failure replaces it and stays the reported error.
  std::string lastError = "no entry for the page fallback \"index.html\"";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string key = lookupKey(candidates[i]);
    ByteBuffer body;
    bool found = false;
    if (const AssetEntry* entry = table_.find(key)) {
      std::string error;
      found = brotliDecode(entry->stream, entry->decodedSize, body, error);
      if (!found) lastError = "asset " + key + ": " + error;
    }
    if (found) {
      AssetResponse response;
      response.key = key;
      if (endsWith(key, ".html")) {
        body.assign(toValidUtf8(body.view()));
      }
      // The type comes from the request path, not the served key, so a fallback for "guide" sniffs
      // the body and otherwise defaults to text/html.
      response.contentType = std::string(contentTypeFor(path, body.span()));
      response.body = std::move(body);
      return response;
    }
    if (i + 1 < candidates.size() && debug_)
      debug_("Asset `" + path + "` not found; fallback to " + candidates[i + 1]);
  }
  AssetResponse failure;
  failure.status = 500;
  failure.contentType = "text/plain";
  failure.body.assign(lastError);
  return failure;
}

}  // namespace vantor::assets
