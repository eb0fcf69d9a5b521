/*
 * Checks the asset service end to end on a small brotli-encoded table: how a request URL becomes a
 * lookup key, which entry or fallback answers it, what bytes and content type come back, what is
 * logged, and how a damaged stream or a missing page is handled. It also pins requestPath and
 * lookupKey decoding, and how contentTypeFor weighs sniffed bytes against the extension table.
 * Each test builds its own Table fixture, which must stay alive as long as the AssetService that
 * reads its table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AssetService.h"
#include "Brotli.h"
#include "ContentType.h"

using namespace vantor::assets;

namespace {

const std::string kOrigin = "app://player";
// Every request that misses is answered with this page, so ServesTheEntryBytesUnchanged compares
// the body of a missing path against it.
const std::string kPage = "<!DOCTYPE html><html><body><div id=\"renderview\"></div></body></html>";
const std::string kEngine = "var QE = {};\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
// The explicit length keeps the embedded zero bytes, which the plain literal constructor would cut
// off at the first zero.
const std::string kPackage = std::string("OSTRPACK\x05\x00\x00\x00{}", 14);

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Turns the served ByteBuffer into a std::string through view(), so EXPECT_EQ compares the exact
// bytes.
std::string text(const ByteBuffer& b) { return std::string(b.view()); }

// A table like the player's, with its streams kept alive by the fixture.
struct Table {
  // Owns the encoded streams the entries are built from; reserve below stops later push_backs from
  // relocating earlier elements while the entries are built.
  std::vector<std::vector<uint8_t>> streams;
  AssetTable table;
  explicit Table(std::vector<std::pair<std::string_view, std::string>> files) {
    std::vector<AssetEntry> entries;
    streams.reserve(files.size());
    for (auto& [key, content] : files) {
      streams.push_back(brotliEncode(bytes(content), 5));
      // The third field is the size hint, passed as 0 here; the bench passes the decoded size
      // instead, and BrotliTest shows that hint 0 still decodes.
      entries.push_back({key, streams.back(), 0});
    }
    // The table is assigned only after the loop, so it is built from the complete entry list.
    table = AssetTable(entries);
  }
};

// Four entries of distinct types; no other path exists, so any other request exercises the
// fallback chain.
Table playerTable() {
  return Table({{"/index.html", kPage},
                {"/engine.js", kEngine},
                {"/icon.png", kPng},
                {"/data.pkg", kPackage}});
}

struct Case {
  std::string url;
  std::string key;
  std::string type;
};

}  // namespace

// A hit needs an exact, case-sensitive key after decoding: query and fragment are dropped, one
// trailing slash, "." segments and doubled slashes are removed, and an encoded backslash counts as
// a separator. Anything else, including "..", an encoded slash, NUL, invalid UTF-8, an over-long
// path or a foreign origin, lands on /index.html.
TEST(AssetService, ResolvesRequestsToEntriesOrThePage) {
  Table t = playerTable();
  AssetService service(t.table, kOrigin);
  // A 100000-character path checks that an oversized request still resolves to the page rather
  // than failing.
  const std::string longPath(100000, 'a');
  const std::vector<Case> cases = {
      {"app://player", "/index.html", "text/html"},
      {"app://player/", "/index.html", "text/html"},
      {"app://player/index.html", "/index.html", "text/html"},
      {"app://player/index.html?x=1#top", "/index.html", "text/html"},
      {"app://player/index", "/index.html", "text/html"},
      {"app://player/sub/", "/index.html", "text/html"},
      {"app://player/engine.js", "/engine.js", "text/javascript"},
      {"app://player/engine.js?v=2", "/engine.js", "text/javascript"},
      {"app://player/icon.png", "/icon.png", "image/png"},
      {"app://player/data.pkg", "/data.pkg", "text/html"},
      {"app://player/data.pkg/", "/data.pkg", "text/html"},
      {"app://player/%64ata.pkg", "/data.pkg", "text/html"},
      {"app://player/./engine.js", "/engine.js", "text/javascript"},
      {"app://player//engine.js", "/engine.js", "text/javascript"},
      {"app://player/%5Cengine.js", "/engine.js", "text/javascript"},
      {"app://player/a/./b/..", "/index.html", "text/html"},
      {"app://player/missing.js", "/index.html", "text/html"},
      {"app://player/Data.pkg", "/index.html", "text/html"},
      {"app://player/../data.pkg", "/index.html", "text/html"},
      {"app://player/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"app://player/..\\..\\etc\\passwd", "/index.html", "text/html"},
      {"app://player/%ff%fe%", "/index.html", "text/html"},
      {"app://player/\xff\xfe", "/index.html", "text/html"},
      {"app://player/engine.js%00", "/index.html", "text/html"},
      {"app://player/sub%2Fengine.js", "/index.html", "text/html"},
      {"app://player/" + longPath, "/index.html", "text/html"},
      {"app://playerx/data.pkg", "/index.html", "text/html"},
      {"https://example.com/data.pkg", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so the long-path case does not flood the failure output.
    SCOPED_TRACE(c.url.substr(0, 80));
    AssetResponse r = service.serve(c.url);
    // Every case expects 200, because a miss is answered with index.html rather than an error
    // status.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.contentType, c.type);
  }
}

// Bodies are the decoded entry bytes, identical to the content given to the fixture; a miss
// carries the page.
TEST(AssetService, ServesTheEntryBytesUnchanged) {
  Table t = playerTable();
  AssetService service(t.table, kOrigin);
  EXPECT_EQ(text(service.serve("app://player/data.pkg").body), kPackage);
  EXPECT_EQ(text(service.serve("app://player/icon.png").body), kPng);
  EXPECT_EQ(text(service.serve("app://player/missing.js").body), kPage);
}

// The fallback order is path + ".html", then path + "/index.html", then "index.html", with one log
// line per step tried. The chain stops at the first hit, so "index" logs a single line because
// "index.html" exists.
TEST(AssetService, LogsEveryFallbackStep) {
  Table t = playerTable();
  std::vector<std::string> lines;
  AssetService service(t.table, kOrigin, [&](std::string_view l) { lines.emplace_back(l); });
  service.serve("app://player/missing.js");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Asset `missing.js` not found; fallback to missing.js.html",
                       "Asset `missing.js` not found; fallback to missing.js/index.html",
                       "Asset `missing.js` not found; fallback to index.html",
                   }));
  // Cleared so the second request's lines are checked on their own.
  lines.clear();
  service.serve("app://player/index");
  EXPECT_EQ(lines, (std::vector<std::string>{"Asset `index` not found; fallback to index.html"}));
}

// Replacing the data.pkg stream with five junk bytes makes decoding fail, and the service treats
// that as a miss, answering 200 with the page.
TEST(AssetService, DamagedStreamCountsAsAMiss) {
  Table t = playerTable();
  std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
  // entries() returns a copy here, so editing it leaves t.table untouched.
  std::vector<AssetEntry> entries = t.table.entries();
  for (AssetEntry& e : entries)
    if (e.key == "/data.pkg") e.stream = junk;
  AssetTable damaged(entries);
  AssetService service(damaged, kOrigin);
  AssetResponse r = service.serve("app://player/data.pkg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.key, "/index.html");
}

// Without /index.html a miss has nowhere to fall back, so the answer is 500 with a non-empty
// text/plain body, while existing entries are still served with 200.
TEST(AssetService, AnswersFiveHundredWhenNoPageExists) {
  Table t({{"/engine.js", kEngine}});
  AssetService service(t.table, kOrigin);
  AssetResponse r = service.serve("app://player/missing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain");
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(service.serve("app://player/engine.js").status, 200);
}

TEST(AssetService, HtmlWithInvalidUtf8IsServedAsValidText) {
  Table t({{"/index.html", std::string("<html>\xff</html>")}});
  AssetService service(t.table, kOrigin);
  // Invalid UTF-8 in HTML is replaced by the UTF-8 encoding of U+FFFD, so the page is always valid
  // text.
  EXPECT_EQ(text(service.serve("app://player/").body), "<html>\xEF\xBF\xBD</html>");
}

// requestPath strips the origin and the leading slash, percent-decodes (a bad escape like %zz
// stays literal, a lone byte becomes U+FFFD), drops a trailing slash and maps an empty path to
// index.html. lookupKey adds '/', turns backslashes into '/' and drops empty and "." segments, but
// leaves ".." for the table lookup to miss.
TEST(RequestPath, DecodesAndNormalises) {
  struct P {
    std::string url, path, key;
  };
  const std::vector<P> cases = {
      {"app://player", "index.html", "/index.html"},
      {"app://player/a%20b.txt", "a b.txt", "/a b.txt"},
      {"app://player/caf%C3%A9", "caf\xC3\xA9", "/caf\xC3\xA9"},
      {"app://player/%C3", "\xEF\xBF\xBD", "/\xEF\xBF\xBD"},
      {"app://player/%zz", "%zz", "/%zz"},
      {"app://player/a\\b//c/./d/", "a\\b//c/./d", "/a/b/c/d"},
      {"app://player/a/../b", "a/../b", "/a/../b"},
  };
  for (const P& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(requestPath(c.url, kOrigin), c.path);
    EXPECT_EQ(lookupKey(c.path), c.key);
  }
}

// Recognised signatures override the extension, so PNG bytes in a.txt give image/png and markup in
// a.js gives text/html even after spaces or a comment. .svg and .json keep their extension's type
// whatever the body holds, and an unknown extension or none at all gives text/html.
TEST(ContentType, SniffsBeforeTheExtensionTable) {
  struct T {
    std::string path, body, type;
  };
  const std::vector<T> cases = {
      {"a.bin", "plain", "application/octet-stream"},
      {"a.css", "body{}", "text/css"},
      {"a.styl", "x", "text/css"},
      {"a.csv", "a,b", "text/csv"},
      {"a.ico", "zz", "image/vnd.microsoft.icon"},
      {"a.mjs", "export {}", "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "zz", "video/mp4"},
      {"a.rtf", "zz", "application/rtf"},
      {"a.txt", "hello", "text/plain"},
      {"a.pkg", "OSTRPACK", "text/html"},
      {"noext", "zz", "text/html"},
      {"a.txt", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"a.js", "  <html><body>", "text/html"},
      {"a.js", "<!-- comment -->", "text/html"},
      {"a.svg", "<html>", "image/svg+xml"},
      {"a.svg", std::string("\x89PNG\r\n\x1a\n", 8), "image/svg+xml"},
      {"a.x", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"a.x", "GIF89a", "image/gif"},
      {"a.x", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"a.x", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/x-wav"},
      {"a.x", "%PDF-1.7", "application/pdf"},
      {"a.x", "PK\x03\x04", "application/zip"},
      {"a.x", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"a.x", "glTF", "model/gltf-binary"},
      {"a.x", "OggS", "audio/ogg"},
      {"a.x", "ID3\x04", "audio/mpeg"},
      {"a.x", std::string("\0\0\0\x20" "ftypisom", 12), "video/mp4"},
      {"a.x", "#?RADIANCE\n", "image/vnd.radiance"},
      {"a.json", "<a", "application/json"},
  };
  for (const T& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(contentTypeFor(c.path, bytes(c.body)), c.type);
  }
}
