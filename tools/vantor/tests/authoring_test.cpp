/*
 * Tests the authoring side of vantor: resolving the catalogue, packing folders, round trips
 * through unpack, the writer's layout, the problems reported for bad folders, the verifier's
 * findings on damaged packages, unpack's refusal to overwrite, and inspect's tree. Test folders
 * are written into fresh temporary directories from maps of relative path to file text, then
 * packed with the built-in catalogue. Damaged packages start from one small valid metadata,
 * folders and data triple, edited as JSON before building or as raw bytes after. buildPackage lays
 * out the bytes by hand: 8 magic bytes, a 4-byte little-endian header length, the JSON header,
 * then a gzip body of metadata, folders and data.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Catalogue.h"
#include "FieldCodec.h"
#include "ProjectFolder.h"
#include "Verify.h"

using namespace vantor;
using namespace vantor::authoring;
namespace fs = std::filesystem;

namespace {

// VANTOR_SOURCE_DIR must be defined when compiling, since the demo project is found relative to
// it.
const fs::path kDemo = fs::path(VANTOR_SOURCE_DIR) / "examples/demo";

// A fresh temporary folder, removed with the test.
class TempDir {
 public:
  TempDir() {
    // The process id plus a shared counter keeps paths distinct between TempDirs in one run and
    // between test processes. remove_all first clears any leftover from an earlier run that had
    // the same pid.
    path_ = fs::temp_directory_path() / ("vantor-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

// Parent folders are created for each path, so "scenes/world.json" makes dir/scenes first. Binary
// mode keeps bytes such as "\r\n" inside the PNG signature as written.
void writeFiles(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (auto& [rel, text] : files) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
}

// Uses the built-in catalogue and default write options. A folder with problems throws
// ProjectError out of the test.
std::vector<uint8_t> pack(const fs::path& folder) {
  ProjectRead read = readProjectFolder(folder, Catalogue::builtIn());
  return package::writePackage(read.input);
}

// Returns the problem list from a ProjectError, or an empty list when the folder reads cleanly. No
// package is written.
std::vector<std::string> packProblems(const fs::path& folder) {
  try {
    readProjectFolder(folder, Catalogue::builtIn());
  } catch (const ProjectError& e) {
    return e.problems;
  }
  return {};
}

// A project that uses every kind of field: lists, trees with children and
// scripts, a node graph, record keys of its own, a folder file, names that
// are no file names, a link with more than a target.
const std::map<std::string, std::string> kRichProject = {
    {"main.json", R"({"type": "Project", "name": "Rich", "fields": {
        "Scenes": [{"Scene": "scenes/world", "Transform": {"position": {"x": 1, "y": 2, "z": 3}}},
                   {"#id": "secondentry1", "Scene": "scenes/other", "Load": false}],
        "VariableSets": [{"VariableSet": "/vars", "Name": "Game"}],
        "Gravity": {"x": 0, "y": -3.5, "z": 0}, "PhysicsEnabled": true}})"},
    {"vars.json", R"({"type": "Variable Set", "fields": {"Variables": [{"Name": "lives", "IntegerValue": 3}]}})"},
    {"scenes/.folder.json", R"({"name": "Scenes & Levels", "record": {"hidden": false, "acl": []}})"},
    {"scenes/world.json", R"({"type": "Scene", "name": "World / 1", "fields": {
        "CameraMode": "Composer", "Composition": "../post/look",
        "Environment": {"path": "../images/sky", "stopRecursion": true},
        "Scenegraph": [
          {"type": "Group", "id": "group0000001", "fields": {"Name": "G"}, "children": [
            {"type": "Box", "fields": {"Size": {"x": 2, "y": 1, "z": 1}, "Material": "../mat"},
             "scripts": [{"script": "../code/mover", "fields": {"target": "group0000001", "speed": 2.5}},
                         {"script": "../code/mover", "id": "att2"}]},
            {"type": "Vehicle", "fields": {"ChassisNode": "group0000001",
               "Wheels": [{"WheelNode": "w1", "IsFront": true}, {"Radius": 0.3}]}}]},
          {"type": "Lightsource", "x": 5, "fields": {"Type": "Spot", "Angle": 0.25}}]},
        "record": {"version": {"major": 1, "minor": 2, "revision": 3}, "tags": ["a", "b"]}})"},
    {"scenes/other.json", R"({"type": "Scene"})"},
    {"post/look.json", R"({"type": "Composition", "fields": {"NodeGraph": {
        "nodes": [{"type": "camera", "id": "cam", "x": 10, "y": 20, "fields": {"Tag": "mainCamera"}},
                  {"type": "vignette", "id": "vig", "fields": {"Amount": 0.5}},
                  {"type": "output", "id": "out"}],
        "connections": [{"srcNode": "cam", "srcSlot": "ColorOutput", "destNode": "vig", "destSlot": "ColorInput"},
                        {"srcNode": "vig", "srcSlot": "ColorOutput", "destNode": "out", "destSlot": "ColorInput"}]}}})"},
    {"images/sky.json", R"({"type": "HDR Image", "file": "sky.hdr", "record": {"properties": {"width": "2", "height": "1"}}})"},
    {"images/sky.hdr", "#?RADIANCE\n\n-Y 1 +X 2\n\x01\x02\x03\x04\x05\x06\x07\x08"},
    {"mat.json", R"({"type": "Material", "fields": {"DiffuseColor": {"r": 255, "g": 0, "b": 0, "a": 255}, "Albedo": "images/tex"}})"},
    {"images/tex.json", R"({"type": "Image", "name": "Grüße", "file": "tex.png", "mimeType": "image/png"})"},
    {"images/tex.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not really"},
    {"code/mover.json", R"({"type": "Script", "file": "mover.lua", "filename": "script.lua"})"},
    {"code/mover.lua", "return {}\n"},
    {"code/data.json", R"({"type": "Binary", "name": "table", "file": "table.json"})"},
    {"code/table.json", R"({"not": "an item"})"},
    {"empty/.keep", ""},
};

}  // namespace

TEST(Catalogue, ResolvesInheritanceAndFieldSets) {
  const Catalogue& c = Catalogue::builtIn();
  const Catalogue::Type* scene = c.find("Scene");
  ASSERT_NE(scene, nullptr);
  // The Prefab's tree comes first, then the scene's own settings.
  EXPECT_EQ(definitionName(scene->fields[0]), "Scenegraph");
  EXPECT_EQ(definitionName(scene->fields[1]), "CameraMode");
  std::vector<std::string> missing;
  const Json& childTypes = scene->fields[0]["childTypes"];
  // Each child type's fields are expanded against the scene's field sets; every name that cannot
  // be resolved is pushed to missing.
  for (const Json& t : childTypes) expandFields(t["fields"], scene->fieldSets, &missing);
  EXPECT_TRUE(missing.empty());
  for (const char* name : {"Project", "Material", "Image", "Composition", "Particles", "Variable Set",
                           "Audio Collection", "Mesh", "Script", "Font", "Background Shader"})
    EXPECT_NE(c.find(name), nullptr) << name;
  EXPECT_EQ(c.find("Nope"), nullptr);
  // Both inheriting an unknown type and inheriting itself must throw.
  EXPECT_THROW(Catalogue::fromText(R"([{"name": "A", "inherits": "B"}])", "t"), package::PackageError);
  EXPECT_THROW(Catalogue::fromText(R"([{"name": "A", "inherits": "A"}])", "t"), package::PackageError);
}

TEST(Pack, RoundTripIsByteIdentical) {
  // Covers both the demo and the rich project: pack, read, unpack, pack again. The second package
  // must match the first byte for byte and pass the verifier.
  for (bool rich : {false, true}) {
    TempDir tmp;
    fs::path src = kDemo;
    if (rich) {
      src = tmp.path() / "rich";
      writeFiles(src, kRichProject);
    }
    std::vector<uint8_t> first = pack(src);
    package::Package pkg = package::readPackage(first);
    UnpackReport report = writeProjectFolder(pkg, tmp.path() / "out", Catalogue::builtIn());
    // gtest evaluates the streamed message only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    EXPECT_EQ(pack(tmp.path() / "out"), first) << (rich ? "rich project" : "demo");
    EXPECT_TRUE(verifyPackage(first, Catalogue::builtIn()).empty());
  }
}

TEST(Pack, IdsAndBytesAreStable) {
  TempDir tmp;
  fs::copy(kDemo, tmp.path() / "elsewhere", fs::copy_options::recursive);
  std::vector<uint8_t> a = pack(kDemo);
  EXPECT_EQ(pack(kDemo), a);
  EXPECT_EQ(pack(tmp.path() / "elsewhere"), a);  // the folder's own name does not matter
  package::Package pkg = package::readPackage(a);
  // Ids come from a kind and a folder-relative path without ".json", so the same project gives the
  // same ids anywhere. The root folder's id comes from the empty path.
  EXPECT_EQ(pkg.rootId(), derivedId("item", "project"));
  EXPECT_TRUE(pkg.metadata.contains(derivedId("item", "scenes/Main")));
  EXPECT_EQ(pkg.rootId().size(), 24u);
  EXPECT_EQ(pkg.header["rootFolder"], derivedId("folder", ""));
}

TEST(Pack, WriterLayout) {
  TempDir tmp;
  writeFiles(tmp.path(), kRichProject);
  package::Package pkg = package::readPackage(pack(tmp.path()));
  std::vector<std::string> keys;
  for (auto& [id, r] : pkg.metadata.items()) keys.push_back(id);
  // Depth-first link order from the root, then the unreachable items.
  EXPECT_EQ(keys, package::linkOrder(pkg.metadata, pkg.rootId()));
  auto nameAt = [&](size_t i) { return pkg.metadata[keys[i]]["name"].get<std::string>(); };
  EXPECT_EQ(nameAt(0), "Rich");
  EXPECT_EQ(nameAt(1), "World / 1");
  EXPECT_EQ(nameAt(2), "mat");  // the tree comes first among the scene's fields
  EXPECT_EQ(nameAt(keys.size() - 1), "table");  // reached by no link
  // Files in key order, from 0, without gaps; records record their sizes.
  uint64_t next = 0;
  for (const std::string& id : keys) {
    const Json& r = pkg.metadata[id];
    // Each record's offset equals the sum of the filesizes of the records before it in key order.
    // Records without a file add nothing.
    EXPECT_EQ(r["packageFileOffset"].get<uint64_t>(), next) << id;
    if (r.contains("filesize")) next += r["filesize"].get<uint64_t>();
    EXPECT_EQ(r["_id"], id);
    // Every record carries the full field definitions of its type from the catalogue.
    EXPECT_EQ(r["fields"], Catalogue::builtIn().find(r["type"].get<std::string>())->fields);
  }
  // The data region runs to the end of the body, with no bytes after the last file.
  EXPECT_EQ(pkg.dataOffset + next, pkg.body.size());
  // Attributes under the key grammar.
  const Json& world = pkg.metadata[derivedId("item", "scenes/world")];
  const Json& a = world["attributes"];
  // In these keys, [i] steps into a list entry or tree child, "#" names an entry property such as
  // usage, id, type or scripts, and "->" names a field value. The light's "x": 5 becomes "#posx".
  EXPECT_EQ(a["Scenegraph[0]#usage"], "Block");
  EXPECT_EQ(a["Scenegraph[0]#id"], "group0000001");
  EXPECT_EQ(a["Scenegraph[0][0]#type"], "Box");
  EXPECT_EQ(a["Scenegraph[0][0]#scripts[0]->speed"], 2.5);
  EXPECT_EQ(a["Scenegraph[0][0]#scripts[1]#id"], "att2");
  EXPECT_EQ(a["Scenegraph[0][1]->Wheels[1]->Radius"], 0.3);
  EXPECT_EQ(a["Scenegraph[1]#posx"], 5);
  EXPECT_EQ(world["version"]["minor"], 2);
  bool scriptLink = false;
  // The second attachment, which has its own id, must also appear as a link whose usage ends in
  // "#item".
  for (const Json& l : world["links"]) scriptLink |= l["usage"] == "Scenegraph[0][0]#scripts[1]#item";
  EXPECT_TRUE(scriptLink);
  const Json& look = pkg.metadata[derivedId("item", "post/look")]["attributes"];
  EXPECT_EQ(look["NodeGraph[0]#type"], "camera");
  // Node connections are stored as whole objects under "NodeGraph#connection[i]", counted from 0.
  EXPECT_EQ(look["NodeGraph#connection[1]"]["destNode"], "out");
  EXPECT_EQ(pkg.metadata[pkg.rootId()]["attributes"]["Scenes[1]#id"], "secondentry1");
  // The folder file names its folder and adds record keys.
  bool found = false;
  for (const Json& f : pkg.folders)
    if (f["name"] == "Scenes & Levels") found = f.contains("acl");
  EXPECT_TRUE(found);
}

TEST(Pack, ProblemsNameTheFile) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* file;
    const char* message;
  };
  const std::string project = R"({"type": "Project"})";
  std::vector<Case> cases = {
      {"broken JSON", {{"p.json", project}, {"a/b.json", "{\"type\": \"Image\",\n  \"name\": }"}},
       "a/b.json:2:11", "broken JSON"},
      {"missing reference", {{"p.json", R"({"type": "Project", "fields": {"Scenes": [{"Scene": "nowhere"}]}})"}},
       "p.json", "no item \"nowhere.json\""},
      {"unknown type", {{"p.json", project}, {"x.json", R"({"type": "Hologram"})"}}, "x.json",
       "unknown item type \"Hologram\""},
      {"unknown field", {{"p.json", R"({"type": "Project", "fields": {"Gravitee": 1}})"}}, "p.json",
       "unknown field \"Gravitee\""},
      {"unknown block field", {{"p.json", project}, {"s.json", R"({"type": "Scene", "fields": {"Scenegraph": [{"type": "Box", "fields": {"Colour": 1}}]}})"}},
       "s.json", "Scenegraph[0] (Box): unknown field \"Colour\""},
      {"unknown block type", {{"p.json", project}, {"s.json", R"({"type": "Prefab", "fields": {"Scenegraph": [{"type": "Dragon"}]}})"}},
       "s.json", "unknown block type \"Dragon\""},
      {"duplicate name", {{"p.json", project}, {"a.json", R"({"type": "Script", "name": "same"})"}, {"b.json", R"({"type": "Script", "name": "same"})"}},
       "b.json", "duplicate name \"same\""},
      {"missing file", {{"p.json", project}, {"i.json", R"({"type": "Image", "file": "i.png"})"}}, "i.json",
       "its file \"i.png\" is missing"},
      {"no root", {{"a.json", project}, {"b.json", project}}, "", "cannot tell the root item"},
      {"reference out of the folder", {{"p.json", R"({"type": "Project", "fields": {"Scenes": [{"Scene": "../../etc/passwd"}]}})"}},
       "p.json", "leads out of the project folder"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    writeFiles(tmp.path(), c.files);
    std::vector<std::string> problems = packProblems(tmp.path());
    bool found = false;
    // The "no root" case has an empty file string, which find matches at position 0, so only its
    // message is tested.
    for (const std::string& p : problems)
      found |= p.find(c.file) != std::string::npos && p.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": got " << (problems.empty() ? "no problem" : problems.front());
  }
}

namespace {

// Packages damaged in one way each, built from a small valid one.
struct Damage {
  const char* name;
  // Edits the JSON parts before the package is built.
  std::function<void(Json& metadata, Json& folders, std::string& data)> edit;
  // Edits the finished bytes, after the header and gzip body are assembled.
  std::function<void(std::vector<uint8_t>& bytes)> raw;
  // A null message marks a control case that must give no problem at all.
  const char* message;
};

// The header records the byte sizes of the compact metadata and folders JSON, and rootFolder is
// always "f0". The length follows the magic in 4 little-endian bytes, so a 120-byte header is
// written as 78 00 00 00.
std::vector<uint8_t> buildPackage(Json metadata, Json folders, const std::string& data,
                                  const std::string& rootId) {
  std::string m = package::compactJson(metadata), f = package::compactJson(folders);
  std::string header = R"({"root":")" + rootId + R"(","type":"Project","rootFolder":"f0","metadataSize":)" +
                       std::to_string(m.size()) + R"(,"foldersSize":)" + std::to_string(f.size()) + "}";
  std::string body = m + f + data;
  std::vector<uint8_t> gz = package::gzip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  std::vector<uint8_t> out(package::kMagic, package::kMagic + 8);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(header.size() >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

}  // namespace

// The base package: project p links to script s under "Scenes[0]->Scene". s holds the 3 data bytes
// "abc" at offset 0, with their SHA-256 as its hash.
TEST(Verify, FindsEveryKindOfDamage) {
  // root (Project) -> scene (Scene); the scene has a script file "abc".
  auto base = [](Json& metadata, Json& folders, std::string& data) {
    Json project = Json::parse(R"({"_id":"p","name":"Proj","type":"Project","folder":{"_id":"f0","name":"top"},
      "attributes":{"Scenes[0]#id":"e1"},"links":[{"to":"s","usage":"Scenes[0]->Scene"}]})");
    Json script = Json::parse(R"({"_id":"s","name":"Code","type":"Script","folder":{"_id":"f0","name":"top"},
      "attributes":{},"links":[],"filesize":3,"packageFileOffset":0,"mimeType":"text/x-lua"})");
    script["hash"] = package::sha256Hex(std::string_view("abc"));
    metadata = Json::object();
    metadata["p"] = project;
    metadata["s"] = script;
    folders = Json::parse(R"([{"_id":"f0","name":"top","parent":"x"}])");
    data = "abc";
  };
  // Raw cases work on the byte layout. Byte 9 is the second byte of the length, so 0x7f there adds
  // 32512 to it. The last 8 gzip bytes are the CRC-32 and the size, so size-7 lands in the CRC,
  // and cutting 12 bytes loses the trailer.
  std::vector<Damage> cases = {
      {"magic", nullptr, [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not \"OSTRPACK\""},
      {"header length", nullptr, [](std::vector<uint8_t>& b) { b[9] = 0x7f; }, "header length"},
      {"sizes", nullptr,
       [](std::vector<uint8_t>& b) {
         std::string s(b.begin(), b.end());
         // 15 is the length of `"metadataSize":`, so the first digit of the size is replaced.
         size_t at = s.find("\"metadataSize\":");
         b[at + 15] = '9';  // a much larger number of the same width
       },
       "exceed the body"},
      {"gzip", nullptr, [](std::vector<uint8_t>& b) { b[b.size() - 7] ^= 0x55; }, "incorrect data check"},
      {"truncated gzip", nullptr, [](std::vector<uint8_t>& b) { b.resize(b.size() - 12); }, "unexpected end"},
      {"metadata JSON", [](Json& m, Json&, std::string&) { m["p"]["name"] = "x"; }, nullptr, nullptr},
      {"hash", [](Json&, Json&, std::string& d) { d = "abd"; }, nullptr, "SHA-256"},
      {"dangling link", [](Json& m, Json&, std::string&) { m["p"]["links"][0]["to"] = "gone"; }, nullptr,
       "points to the missing item gone"},
      {"cycle", [](Json& m, Json&, std::string&) {
         // The added link from s back to p closes the loop p -> s -> p.
         m["s"]["links"].push_back(Json::parse(R"({"to":"p","usage":"Nope"})"));
       }, nullptr, "links form a cycle"},
      {"no folder", [](Json& m, Json&, std::string&) { m["s"].erase("folder"); }, nullptr, "no \"folder\""},
      {"no links", [](Json& m, Json&, std::string&) { m["s"].erase("links"); }, nullptr, "no \"links\""},
      {"file past the end", [](Json& m, Json&, std::string&) { m["s"]["filesize"] = 30; }, nullptr,
       "past the end of the data region"},
      {"unknown type", [](Json& m, Json&, std::string&) { m["s"]["type"] = "Hologram"; }, nullptr,
       "unknown item type \"Hologram\""},
      {"unknown field", [](Json& m, Json&, std::string&) { m["p"]["attributes"]["Gravitee"] = 1; }, nullptr,
       "attribute \"Gravitee\" is not a field"},
      {"entry after a gap", [](Json& m, Json&, std::string&) { m["p"]["attributes"]["Scenes[2]->Load"] = true; },
       nullptr, "attribute \"Scenes[2]->Load\""},
  };
  for (const Damage& c : cases) {
    Json metadata, folders;
    std::string data;
    base(metadata, folders, data);
    // edit runs before building and raw after, matching where each damage lives.
    if (c.edit) c.edit(metadata, folders, data);
    std::vector<uint8_t> bytes = buildPackage(metadata, folders, data, "p");
    if (c.raw) c.raw(bytes);
    std::vector<Problem> problems = verifyPackage(bytes, Catalogue::builtIn());
    if (!c.message) {  // the control: this edit does not damage anything
      // A control case must produce no problem; front() is evaluated only when this fails.
      EXPECT_TRUE(problems.empty()) << c.name << ": " << problems.front().message;
      continue;
    }
    bool found = false;
    for (const Problem& p : problems) found |= p.message.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": got "
                       << (problems.empty() ? std::string("nothing") : problems.front().subject + ": " + problems.front().message);
  }
  // Broken metadata JSON, written by hand.
  std::string header = R"({"root":"p","type":"Project","rootFolder":"f0","metadataSize":5,"foldersSize":2})";
  // These 7 bytes split by the header's sizes into the metadata `{"p":` (5 bytes, not valid JSON)
  // and the folders `[]` (2 bytes), with no data.
  std::string body = "{\"p\":[]";
  std::vector<uint8_t> gz = package::gzip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  std::vector<uint8_t> bytes(package::kMagic, package::kMagic + 8);
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(header.size() >> (8 * i)));
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), gz.begin(), gz.end());
  std::vector<Problem> problems = verifyPackage(bytes, Catalogue::builtIn());
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().message.find("metadata is not valid JSON"), std::string::npos);
  // Problems about an item name it.
  Json metadata, folders;
  std::string data;
  base(metadata, folders, data);
  metadata["s"]["type"] = "Hologram";
  problems = verifyPackage(buildPackage(metadata, folders, data, "p"), Catalogue::builtIn());
  // An unknown type must give exactly one problem, whose subject names the item by both id and
  // name.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].subject, "item s \"Code\"");
}

TEST(Unpack, RefusesAFolderThatHoldsFiles) {
  TempDir tmp;
  writeFiles(tmp.path(), {{"out/keep.txt", "mine"}});
  package::Package pkg = package::readPackage(pack(kDemo));
  // Unpacking into a folder that already holds a file must throw and leave that file in place.
  EXPECT_THROW(writeProjectFolder(pkg, tmp.path() / "out", Catalogue::builtIn()), package::PackageError);
  EXPECT_TRUE(fs::exists(tmp.path() / "out/keep.txt"));
}

TEST(Inspect, TreeFromTheRootAndUnreachableItems) {
  package::Package pkg = package::readPackage(pack(kDemo));
  // 0 is passed as the file size.
  Json info = inspectPackage(pkg, 0);
  EXPECT_EQ(info["tree"]["name"], "Vantor Demo");
  EXPECT_EQ(info["tree"]["children"][0]["name"], "Main");
  ASSERT_EQ(info["unreachable"].size(), 1u);
  EXPECT_EQ(info["unreachable"][0]["name"], "badge");
  EXPECT_EQ(info["types"]["Image"], 2);
}
