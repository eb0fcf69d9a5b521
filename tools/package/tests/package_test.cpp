/*
 * Exercises the package library end to end: hashing, gzip, writing and reading back. Helpers build
 * records that carry the folder and links the reader's record check demands, WriteItems with an
 * optional file, and raw packages assembled by hand so the reader can be fed layouts the writer
 * would never produce. Writer tests read their own output back with readPackage. Reader tests
 * check that each damaged input throws a PackageError whose message contains a given fragment.
 */
#include <gtest/gtest.h>

#include <string>

#include "package/package.h"

using namespace vantor::package;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Every record gets a folder object and a links array, because readPackage with record checks
// throws on a record lacking either.
Json record(const std::string& name, Json links = Json::array()) {
  Json r = Json::object();
  r["name"] = name;
  r["type"] = "Script";
  r["folder"] = {{"_id", "f0"}, {"name", "top"}};
  r["links"] = std::move(links);
  return r;
}

Json makeLink(const std::string& to, const std::string& usage) {
  Json l = Json::object();
  l["to"] = to;
  l["usage"] = usage;
  return l;
}

// A non-empty file sets hasFile by itself; the explicit flag is needed only for an item whose file
// is empty.
WriteItem item(const std::string& id, Json r, const std::string& file = "", bool hasFile = false) {
  WriteItem w;
  w.id = id;
  w.record = std::move(r);
  w.hasFile = hasFile || !file.empty();
  w.file = bytes(file);
  w.mimeType = "text/x-lua";
  w.filename = "script.lua";
  return w;
}

// root -> a -> c, root -> b -> a (seen), plus unreachable u.
WriteInput sampleInput() {
  // Items are pushed in an order unlike the link order, so the layout test shows that the writer
  // reorders them.
  WriteInput in;
  in.rootId = "r0";
  in.rootFolder = "f0";
  in.folders = Json::array({{{"_id", "f0"}, {"name", "top"}}});
  in.items.push_back(item("u", record("U"), "unreachable"));
  in.items.push_back(item("c", record("C"), "ccc"));
  in.items.push_back(item("b", record("B", Json::array({makeLink("a", "X")})), "bb"));
  in.items.push_back(item("a", record("A", Json::array({makeLink("c", "Y")}))));
  in.items.push_back(item("r0", record("Root", Json::array({makeLink("a", "P"), makeLink("b", "Q")}))));
  return in;
}

// Assembles a package by hand in the writer's layout: magic, header length as four little-endian
// bytes, the header text, then the gzipped body.
std::vector<uint8_t> withHeader(const std::string& header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  uint32_t h = uint32_t(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(h >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  std::vector<uint8_t> gz = gzip(body);
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

}  // namespace

// Expected digests for empty input, a 3-byte input, a 56-byte input whose padding spills into a
// second block, and a million bytes.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string_view(
                "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
  std::vector<uint8_t> data;
  // Three million bytes of a pattern repeating every 251 bytes give a large input that still
  // compresses.
  for (int i = 0; i < 3000000; ++i) data.push_back(uint8_t(i * 7 % 251));
  std::vector<uint8_t> gz = gzip(data);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz[3], 0);  // no optional fields
  EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0);  // modification time 0
  EXPECT_EQ(gz[9], 3);  // operating system
  GzipInfo info;
  EXPECT_EQ(gunzip(gz, &info), data);
  EXPECT_EQ(info.trailingBytes, 0u);
  // Compressing the same data twice must give identical bytes, which a fixed modification time of
  // 0 makes possible.
  EXPECT_EQ(gzip(data), gz);
}

TEST(Gzip, DamagedMembersGiveMessages) {
  std::vector<uint8_t> gz = gzip(bytes(std::string(1000, 'x') + "tail"));
  // Dropping the last 9 bytes removes the 8-byte trailer and one byte of the deflate stream.
  std::vector<uint8_t> truncated(gz.begin(), gz.end() - 9);
  EXPECT_THROW(gunzip(truncated), PackageError);
  std::vector<uint8_t> badCrc = gz;
  // The trailer is a 4-byte CRC-32 followed by a 4-byte length, so the sixth byte from the end
  // lies inside the CRC.
  badCrc[badCrc.size() - 6] ^= 0xff;
  try {
    gunzip(badCrc);
    FAIL();
  } catch (const PackageError& e) {
    EXPECT_NE(std::string(e.what()).find("incorrect data check"), std::string::npos) << e.what();
  }
  // The output is 1004 bytes, so a limit of 100 must throw.
  EXPECT_THROW(gunzip(gz, nullptr, 100), PackageError);  // bigger than allowed
}

TEST(Writer, CanonicalLayout) {
  std::vector<uint8_t> pkg = writePackage(sampleInput());
  Package p = readPackage(pkg);
  std::vector<std::string> keys;
  for (auto& [id, r] : p.metadata.items()) keys.push_back(id);
  // The walk visits r0, a, then c through a, then b (its link back to a is already seen); u is
  // reached by no link and comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"r0", "a", "c", "b", "u"}));
  EXPECT_EQ(p.header.dump(),
            R"({"root":"r0","type":"Script","rootFolder":"f0","metadataSize":)" +
                std::to_string(p.header["metadataSize"].get<uint64_t>()) +
                R"(,"foldersSize":)" + std::to_string(p.header["foldersSize"].get<uint64_t>()) +
                "}");
  // Files follow each other in key order from offset 0, without gaps; a
  // record without file carries the offset of the next file.
  EXPECT_EQ(p.metadata["r0"]["packageFileOffset"], 0);
  EXPECT_EQ(p.metadata["a"]["packageFileOffset"], 0);
  EXPECT_FALSE(p.metadata["a"].contains("filesize"));
  EXPECT_EQ(p.metadata["c"]["packageFileOffset"], 0);
  // c holds 3 bytes, so b starts at 3; b's 2 bytes put u at 5.
  EXPECT_EQ(p.metadata["b"]["packageFileOffset"], 3);
  EXPECT_EQ(p.metadata["u"]["packageFileOffset"], 5);
  // The data region holds c, b and u back to back: 3 + 2 + 11 bytes.
  EXPECT_EQ(p.body.size(), p.dataOffset + 3 + 2 + 11);
  auto text = [&](const char* id) {
    auto f = p.file(id);
    return std::string(f.begin(), f.end());
  };
  EXPECT_EQ(text("c"), "ccc");
  EXPECT_EQ(text("b"), "bb");
  EXPECT_EQ(text("u"), "unreachable");
  EXPECT_EQ(p.metadata["c"]["hash"], sha256Hex(std::string_view("ccc")));
  EXPECT_EQ(p.metadata["c"]["mimeType"], "text/x-lua");
  // itemSize is the compact record before the two size fields.
  Json c = p.metadata["c"];
  uint64_t itemSize = c["itemSize"];
  c.erase("itemSize");
  c.erase("totalSize");
  EXPECT_EQ(itemSize, compactJson(c).size());
  // totalSize adds c's 3 file bytes to its itemSize.
  EXPECT_EQ(p.metadata["c"]["totalSize"], itemSize + 3);
  // Compact JSON: the metadata part is its own compact dump.
  std::string meta(p.body.begin(), p.body.begin() + p.header["metadataSize"].get<size_t>());
  EXPECT_EQ(meta, compactJson(p.metadata));
  EXPECT_EQ(p.gzip.mtime, 0u);
  EXPECT_EQ(p.gzip.os, 3);
  EXPECT_EQ(p.gzip.flags, 0);
  EXPECT_TRUE(p.magicOk);
  // Equal input, equal bytes.
  EXPECT_EQ(writePackage(sampleInput()), pkg);
}

// The data region is "abcdef" with offset 2 and filesize 10; the reader keeps the 4 bytes that
// exist, "cdef", and declaredSize still holds 10.
TEST(Reader, FileRangesPastTheEndHoldWhatExists) {
  Json meta = Json::object();
  Json r = record("Root");
  r["filesize"] = 10;
  r["packageFileOffset"] = 2;
  meta["r"] = r;
  std::string m = compactJson(meta);
  // "[]" fills the 2 folder bytes named by foldersSize, so the data region starts right after it.
  std::string body = m + "[]" + "abcdef";
  auto pkg = withHeader(R"({"root":"r","metadataSize":)" + std::to_string(m.size()) +
                            R"(,"foldersSize":2})",
                        bytes(body));
  Package p = readPackage(pkg);
  auto f = p.file("r");
  EXPECT_EQ(std::string(f.begin(), f.end()), "cdef");
  EXPECT_EQ(p.files["r"].declaredSize, 10u);
}

TEST(Reader, DamagedPackagesThrowClearMessages) {
  std::string goodMeta = compactJson(Json{{"r", record("Root")}});
  auto body = [](const std::string& meta, const std::string& folders) {
    return bytes(meta + folders);
  };
  auto header = [](size_t m, size_t f, const std::string& root = "r") {
    return R"({"root":")" + root + R"(","metadataSize":)" + std::to_string(m) +
           R"(,"foldersSize":)" + std::to_string(f) + "}";
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkg;
    const char* message;
  };
  // Cutting 10 bytes from the end leaves a gzip stream that ends early.
  std::vector<uint8_t> truncatedGzip = withHeader(header(goodMeta.size(), 2), body(goodMeta, "[]"));
  truncatedGzip.resize(truncatedGzip.size() - 10);
  std::vector<uint8_t> negativeHeader = withHeader("{}", {});
  // Byte 11 is the high byte of the little-endian length, so 0xff there makes the 32-bit length
  // negative.
  negativeHeader[11] = 0xff;
  std::string noFolder = compactJson(Json{{"r", {{"name", "x"}, {"links", Json::array()}}}});
  std::string noLinks = compactJson(Json{{"r", {{"name", "x"}, {"folder", Json::object()}}}});
  std::string dangling = compactJson(Json{{"r", record("R", Json::array({makeLink("zz", "A")}))}});
  // 2000 nested arrays inside an object give a depth of 2001, which must exceed kMaxJsonDepth.
  std::string deep = R"({"r":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  std::vector<Case> cases = {
      {"metadata too deep", withHeader(header(deep.size(), 2), body(deep, "[]")), "nests deeper than"},
      {"short", bytes("OSTRPACK"), "too short"},
      {"negative header length", negativeHeader, "header length"},
      {"header not JSON", withHeader("{nope", {}), "header is not valid JSON"},
      {"header not object", withHeader("[1]", {}), "not a JSON object"},
      {"no gzip", [] {
         // A header with both sizes zero; its last 20 bytes, where the gzip stream lies, are
         // overwritten with 'x' so the decompressor finds no valid gzip header.
         auto p = withHeader("{\"root\":\"r\",\"metadataSize\":0,\"foldersSize\":0}", {});
         p.resize(p.size() - 20);
         p.insert(p.end(), 20, 'x');
         return p;
       }(), "incorrect header check"},
      {"truncated gzip", truncatedGzip, "compressed body"},
      {"sizes past the body", withHeader(header(goodMeta.size() + 10, 2), body(goodMeta, "[]")),
       "exceed the body"},
      {"metadata not JSON", withHeader(header(3, 2), body("{x}", "[]")), "metadata is not valid JSON"},
      {"folders not array", withHeader(header(goodMeta.size(), 2), body(goodMeta, "{}")),
       "folders are not a JSON array"},
      {"no root record", withHeader(header(goodMeta.size(), 2, "q"), body(goodMeta, "[]")),
       "no record under the root id"},
      {"no folder", withHeader(header(noFolder.size(), 2), body(noFolder, "[]")), "has no 'folder'"},
      {"no links", withHeader(header(noLinks.size(), 2), body(noLinks, "[]")), "has no 'links'"},
      {"dangling link", withHeader(header(dangling.size(), 2), body(dangling, "[]")),
       "links to missing item zz"},
  };
  // Every case must throw a PackageError; another exception type would leave the loop and fail the
  // test.
  for (const Case& c : cases) {
    try {
      readPackage(c.pkg);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const PackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// A ring of 3000 records, each linking to the next: the iterative walk must end at the cycle
// without deep recursion and list them 0, 1, ..., 2999.
TEST(LinkOrder, CyclesEnd) {
  Json meta = Json::object();
  const int n = 3000;
  for (int i = 0; i < n; ++i)
    meta[std::to_string(i)] = record("x", Json::array({makeLink(std::to_string((i + 1) % n), "L")}));
  std::vector<std::string> order = linkOrder(meta, "0");
  ASSERT_EQ(order.size(), size_t(n));
  EXPECT_EQ(order[1], "1");
  EXPECT_EQ(order.back(), std::to_string(n - 1));
}
