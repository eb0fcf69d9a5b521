/*
 * Chooses the content type of a served asset. sniffContentType first checks the body against a
 * table of leading-byte signatures, some at an offset, with the RIFF-based ones requiring "RIFF"
 * at the start. It then tries an HTML start. contentTypeFor prefers a sniffed type, otherwise maps
 * the path's extension, and falls back to text/html.
 */
#include "ContentType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace vantor::assets {
namespace {

// offset is where bytes must appear in the body; type is returned on a match.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Common media, archive and document signatures, checked in order.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},  // RIFF container, checked below
    Signature{0, "BM"sv, "image/bmp"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "#?RADIANCE"sv, "image/vnd.radiance"},
    Signature{0, "\x76\x2f\x31\x01"sv, "image/x-exr"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0, "\xfd" "7zXZ\x00"sv, "application/x-xz"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "\x00" "asm"sv, "application/wasm"},
    Signature{0, "glTF"sv, "model/gltf-binary"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xff\xfb"sv, "audio/mpeg"},
    Signature{0, "\xff\xf3"sv, "audio/mpeg"},
    Signature{0, "\xff\xf2"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{8, "WAVE"sv, "audio/x-wav"},  // RIFF container
    Signature{8, "AVI "sv, "video/x-msvideo"},  // RIFF container
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    Signature{0, "FLV"sv, "video/x-flv"},
};

bool startsWith(std::span<const uint8_t> body, std::size_t offset, std::string_view bytes) {
  // Bodies too short to hold the signature at its offset never match, so a 10-byte body cannot be
  // tar.
  if (body.size() < offset + bytes.size()) return false;
  return std::equal(bytes.begin(), bytes.end(), body.begin() + offset,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool isRiffType(std::string_view type) {
  return type == "image/webp" || type == "audio/x-wav" || type == "video/x-msvideo";
}

// An HTML document start: optional byte-order mark and white space, then one
// of the tags a document begins with, followed by a space or ">".
bool looksLikeHtml(std::span<const uint8_t> body) {
  std::size_t i = 0;
  if (startsWith(body, 0, "\xef\xbb\xbf")) i = 3;
  while (i < body.size() && std::isspace(body[i])) ++i;
  static constexpr std::string_view kStarts[] = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font",
      "<table", "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  for (std::string_view tag : kStarts) {
    if (body.size() < i + tag.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < tag.size() && match; ++k)
      match = std::tolower(body[i + k]) == tag[k];
    if (!match) continue;
    // A comment start needs no delimiter. Other tags need a following space or '>', so "<br>"
    // matches while "<button" and a body ending right after "<p" do not.
    if (tag == "<!--") return true;
    std::size_t end = i + tag.size();
    if (end < body.size() && (body[end] == ' ' || body[end] == '>')) return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::span<const uint8_t> body) {
  for (const Signature& s : kSignatures) {
    if (!startsWith(body, s.offset, s.bytes)) continue;
    // The first matching row wins; a RIFF row whose tag matches but whose body lacks "RIFF" falls
    // through to later rows.
    if (isRiffType(s.type) && !startsWith(body, 0, "RIFF")) continue;
    return s.type;
  }
  if (looksLikeHtml(body)) return "text/html";
  return {};
}

std::string_view contentTypeForExtension(std::string_view path) {
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared, so "css" maps to text/css. Matching is
  // case-sensitive, so "STYLE.CSS" falls to text/html.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},
      {"less", "text/css"},                {"sass", "text/css"},
      {"styl", "text/css"},                {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"},
      {"json", "application/json"},        {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},                {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const Row& r : kTable)
    if (r.ext == ext) return r.type;
  // Any unknown extension, such as "data.pkg", is served as text/html.
  return "text/html";
}

std::string_view contentTypeFor(std::string_view path, std::span<const uint8_t> body) {
  // SVG text may begin with "<!--", which looksLikeHtml accepts, so .svg paths skip sniffing and
  // always get image/svg+xml from the table.
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    std::string_view sniffed = sniffContentType(body);
    // "icon.png" with PNG bytes is image/png whatever its extension, while "engine.js" has no
    // signature and gets text/javascript.
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return contentTypeForExtension(path);
}

}  // namespace vantor::assets
