/*
 * Converts between a project folder on disk and a package, in both directions. Packer walks the
 * tree, reading `.folder.json` settings and item JSON files. It then checks the items, picks the
 * root item and derives folder ids and name paths. Last it encodes each item's fields through the
 * catalogue into package records; each stage runs only if the earlier ones found no problem, and
 * all problems are thrown together as one ProjectError. Unpacker does the reverse: it plans
 * case-insensitively unique names for every folder and item, writes them into a temporary sibling
 * folder and renames it into place, writing only values that differ from what packing would derive
 * again. Ids that are not written come from derivedId hashes of a kind and a relative path, so
 * both directions agree on them.
 */
#include "ProjectFolder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "FieldCodec.h"

namespace vantor::authoring {

namespace fs = std::filesystem;
using package::PackageError;

namespace {

// The per-folder settings file: walk reads it instead of treating it as an item, and the unpacker
// reserves this name in every folder so no item or asset takes it.
constexpr const char* kFolderFile = ".folder.json";

// Record keys the tool writes itself; "record" in an item file cannot set them.
const std::set<std::string> kGeneratedKeys = {
    "_id", "name", "folder", "type", "fields", "fieldSets", "attributes", "links", "filesize",
    "packageFileOffset", "hash", "mimeType", "filename", "itemSize", "totalSize"};
// Every key an item file may hold; checkItems reports any other. "unmatched" is accepted as a key
// so that unpacked files parse, but checkItems still reports it as a problem.
const std::set<std::string> kItemKeys = {"type", "name",     "id",     "root",     "file",
                                         "mimeType", "filename", "fields", "record", "unmatched"};

// Lower-case extension without the dot, mapped to a MIME type. mimeTypeFor looks up by extension;
// extensionFor scans in the map's key order and takes the first match, so "image/jpeg" maps back
// to "jpeg" (before "jpg") and "image/heif" to "heic".
const std::map<std::string, std::string> kMimeTypes = {
    {"lua", "text/x-lua"},          {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},    {"obj", "model/obj"},
    {"ply", "model/ply"},           {"fbx", "model/fbx"},
    {"drc", "model/draco"},         {"usdz", "model/vnd.usdz+zip"},
    {"splat", "model/splat"},       {"png", "image/png"},
    {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
    {"avif", "image/avif"},         {"heif", "image/heif"},
    {"heic", "image/heif"},         {"webp", "image/webp"},
    {"hdr", "image/vnd.radiance"},  {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},           {"wav", "audio/wav"},
    {"mp4", "video/mp4"},           {"webm", "video/webm"},
    {"glsl", "text/x-glsl"},        {"vert", "text/x-glsl"},
    {"frag", "text/x-glsl"},        {"ttf", "font/ttf"},
    {"otf", "font/otf"},            {"pdf", "application/pdf"},
    {"zip", "application/zip"},     {"anim", "text/x-animation"},
    {"pkg", "application/vnd.ostrel.package"}, {"json", "application/json"},
    {"txt", "text/plain"}};

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values; only ASCII letters change.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string extensionOf(const std::string& name) {
  // An empty extension comes back when there is no dot or the only dot leads the name, so
  // ".hidden" has none, "a.tar.gz" gives "gz" and "name." gives the empty text.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string pathText(const fs::path& p) { return p.generic_string(); }

std::string joinRel(const std::string& dir, const std::string& name) {
  // An empty dir stands for the top folder, so relative paths never start with a slash.
  return dir.empty() ? name : dir + "/" + name;
}

// Splits on every '/', keeping empty parts: "a//b/" gives "a", "", "b", "" and the empty text
// gives one empty part; callers skip empty parts themselves.
std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// "file:line:column: message" for a JSON syntax error.
std::string jsonErrorAt(const std::string& file, const std::string& text,
                        const nlohmann::json::exception& e) {
  // Only a parse_error carries a byte position; for other JSON errors the location stays 1:1.
  size_t byte = 0;
  if (auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) byte = pe->byte;
  size_t line = 1, col = 1;
  // Counts the characters before the byte the parser reported (1-based), so the column points at
  // that byte. Example: text "{\n x" with byte 4 steps over '{', '\n' and ' ' and yields 2:2, the
  // 'x'.
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, col = 1;
    else ++col;
  }
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] parse error at line 1, column 2: ".
  size_t colon = what.find(": ");
  // The prefix is stripped only when the message begins with the library's tag, so other messages
  // pass through whole.
  if (colon != std::string::npos && what.rfind("[json.exception", 0) == 0) what = what.substr(colon + 2);
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": broken JSON: " + what;
}

// Reads and parses a JSON file of the folder; returns the problem, or the
// empty text when `out` holds the value.
std::string readJsonFile(const fs::path& p, Json& out) {
  // Declared outside the try so the catch can compute the line and column from whatever was read.
  std::string text;
  try {
    std::vector<uint8_t> bytes = package::readFile(p);
    text.assign(bytes.begin(), bytes.end());
    out = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return jsonErrorAt(pathText(p), text, e);
  } catch (const PackageError& e) {
    return e.what();
  }
  // Depth is checked only after a successful parse.
  if (package::nestsDeeperThan(out, package::kMaxJsonDepth))
    return pathText(p) + ": nests deeper than " + std::to_string(package::kMaxJsonDepth) + " levels";
  return {};
}

// ------------------------------------------------------------------ packing

struct FolderInfo {
  // Slash-separated path of the folder below the top, built with joinRel.
  std::string rel;  // "" for the top
  fs::path dir;
  // Index into folders_ of the parent; -1 marks the top folder, which is always index 0.
  int parent = -1;
  std::string id;
  std::string name;
  // True when `.folder.json` set the name; otherwise nameFolders gives the top folder the root
  // item's name.
  bool nameGiven = false;
  std::string parentId;  // only for the top
  // Keys from the folder file's "record", copied into the folder record after the generated keys.
  Json extra = Json::object();
  // Folder names from the top joined by '/', for example "Demo/scenes"; items append their own
  // name to it for sorting.
  std::string logical;   // folder names from the top, for ordering
};

struct ItemInfo {
  fs::path jsonPath;
  std::string file;     // display path of the JSON file
  // For "scenes/intro.json" this is "scenes/intro"; it feeds the derived id and byPath_, which
  // resolve uses for references.
  std::string rel;      // item path: folder path and file base name
  // Index into folders_ of the folder that holds the item file.
  int folder = 0;
  Json json;
  std::string id;
  std::string name;
  std::string type;
  // Set only when "file" names an existing regular file beside the item file.
  bool hasFile = false;
  fs::path assetPath;
  std::string assetName;
  std::string logical;
};

// Builds one ProjectRead from one folder tree; the collected vectors are only appended to, so each
// Packer serves a single run.
class Packer {
 public:
  Packer(const fs::path& top, const Catalogue& catalogue) : top_(top), catalogue_(catalogue) {}

  // Each stage needs the previous one: chooseRoot reads the types and names set by checkItems,
  // nameFolders uses root_, and encodeAll needs ids, logical paths and the lookup maps. walk and
  // checkItems both run before the first stop, so every file-level problem is reported in one go.
  ProjectRead run() {
    std::error_code ec;
    if (!fs::is_directory(top_, ec)) throw ProjectError({pathText(top_) + ": not a directory"});
    walk(top_, "", -1);
    checkItems();
    if (problems_.empty()) chooseRoot();
    if (problems_.empty()) nameFolders();
    if (problems_.empty()) encodeAll();
    if (!problems_.empty()) throw ProjectError(problems_);
    return std::move(result_);
  }

 private:
  void problem(const std::string& s) { problems_.push_back(s); }
  void warning(const std::string& s) { result_.warnings.push_back(s); }
  std::string display(const fs::path& p) const { return pathText(p); }

  // Pushes this folder before listing children, so a parent's index is always below its children's
  // and the top is index 0. readFolderFile and the items refer to the folder by index, because the
  // recursive calls grow folders_ and can move its elements.
  void walk(const fs::path& dir, const std::string& rel, int parent) {
    int index = int(folders_.size());
    FolderInfo f;
    f.rel = rel;
    f.dir = dir;
    f.parent = parent;
    f.name = parent < 0 ? std::string() : dir.filename().string();
    folders_.push_back(f);

    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads turn listing failures into a problem for this folder instead of an
    // exception.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) {
      problem(display(dir) + ": cannot list: " + ec.message());
      return;
    }
    // Sorting makes item order, problem order and subfolder order independent of the order the
    // file system lists entries in.
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs, jsonFiles, otherFiles;
    for (const std::string& name : names) {
      fs::path p = dir / name;
      // Checked before the hidden-name test below, which would otherwise skip the folder file with
      // the other dot names.
      if (name == kFolderFile) {
        readFolderFile(p, index);
        continue;
      }
      // Other names starting with a dot are skipped without a warning.
      if (name[0] == '.') continue;
      auto symStatus = fs::symlink_status(p, ec);
      auto status = fs::status(p, ec);
      // status follows links and symlink_status does not: a link to a file counts as a regular
      // file, while a link to a folder is left out, which also keeps walk from following a link
      // back up the tree.
      if (fs::is_directory(status)) {
        if (fs::is_symlink(symStatus)) {
          warning(display(p) + ": symbolic link to a folder, left out");
          continue;
        }
        subdirs.push_back(name);
      } else if (fs::is_regular_file(status)) {
        // Only names longer than ".json" with that exact lower-case ending are item candidates;
        // "A.JSON" is treated as an ordinary file.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
          jsonFiles.push_back(name);
        else
          otherFiles.push_back(name);
      } else {
        warning(display(p) + ": not a regular file or folder, left out");
      }
    }

    // Parse the JSON files; those that another item names as its file are
    // that item's file, not items.
    struct Candidate {
      std::string name;
      Json json;
      std::string error;
    };
    std::vector<Candidate> candidates;
    std::set<std::string> namedFiles;
    for (const std::string& name : jsonFiles) {
      // First pass: parse every JSON file and collect the names that parsed items give as "file",
      // because a JSON asset must not be taken for an item.
      Candidate c{name, Json(), ""};
      c.error = readJsonFile(dir / name, c.json);
      if (c.error.empty() && c.json.is_object() && c.json.contains("file") &&
          c.json["file"].is_string())
        namedFiles.insert(c.json["file"].get<std::string>());
      candidates.push_back(std::move(c));
    }
    for (Candidate& c : candidates) {
      // A JSON file named as another item's file is skipped even when it failed to parse, since it
      // is only data.
      if (namedFiles.count(c.name)) continue;
      if (!c.error.empty()) {
        problem(c.error);
        continue;
      }
      ItemInfo item;
      item.jsonPath = dir / c.name;
      item.file = display(item.jsonPath);
      // Drops the five-character ".json" ending to form the item path.
      item.rel = joinRel(rel, c.name.substr(0, c.name.size() - 5));
      item.folder = index;
      item.json = std::move(c.json);
      items_.push_back(std::move(item));
    }
    // Non-JSON files that no item in this folder names are warned about at the end of checkItems.
    for (const std::string& name : otherFiles)
      if (!namedFiles.count(name)) unnamedFiles_.push_back(display(dir / name));

    // Subfolders are walked after this folder's items are added, in sorted order, so items_
    // follows the tree depth first.
    for (const std::string& name : subdirs) walk(dir / name, joinRel(rel, name), index);
  }

  void readFolderFile(const fs::path& p, int index) {
    // The reference is used only inside this call, before walk pushes any further folder.
    FolderInfo& f = folders_[size_t(index)];
    Json j;
    if (std::string error = readJsonFile(p, j); !error.empty()) {
      problem(error);
      return;
    }
    if (!j.is_object()) {
      problem(display(p) + ": must hold a JSON object");
      return;
    }
    for (auto& [k, v] : j.items()) {
      // An empty or non-string name or id falls through to the malformed-key problem at the end.
      if (k == "name" && v.is_string() && !v.get<std::string>().empty()) {
        f.name = v;
        f.nameGiven = true;
      } else if (k == "id" && v.is_string() && !v.get<std::string>().empty()) {
        f.id = v;
      } else if (k == "parent" && v.is_string() && f.parent < 0) {
        f.parentId = v;
      } else if (k == "record" && v.is_object()) {
        for (auto& [rk, rv] : v.items()) {
          // These three keys are written from the folder's own settings and its place in the tree,
          // so "record" may not override them.
          if (rk == "_id" || rk == "name" || rk == "parent")
            problem(display(p) + ": \"record\" cannot set \"" + rk + "\"; use the key of its own");
          else
            f.extra[rk] = rv;
        }
      } else {
        problem(display(p) + ": unknown or malformed key \"" + k +
                "\" (a folder file has name, id, record, and at the top parent)");
      }
    }
  }

  // Checks every item without stopping at the first problem. Names are unique per folder and ids
  // across the whole project; the first file to claim a name, in walk order, is cited in the
  // message.
  void checkItems() {
    std::map<std::pair<int, std::string>, std::string> names;
    std::unordered_map<std::string, std::string> ids;
    std::map<std::pair<int, std::string>, std::string> assets;
    for (ItemInfo& item : items_) {
      Json& j = item.json;
      const std::string& at = item.file;
      if (!j.is_object()) {
        problem(at + ": an item file must hold a JSON object");
        continue;
      }
      for (auto& [k, v] : j.items())
        if (!kItemKeys.count(k))
          problem(at + ": unknown key \"" + k +
                  "\" (an item has type, name, id, root, file, mimeType, filename, fields, record)");
      // Only the first 200 characters of the compact JSON go into the message.
      if (j.contains("unmatched"))
        problem(at + ": \"unmatched\" holds values that fit no field of the catalogue (" +
                package::compactJson(j["unmatched"]).substr(0, 200) +
                "); move them into \"fields\" or remove them");
      // Type
      if (!j.contains("type") || !j["type"].is_string()) {
        problem(at + ": no \"type\"");
      } else {
        item.type = j["type"];
        if (!catalogue_.find(item.type)) problem(at + ": unknown item type \"" + item.type + "\"");
      }
      // Name
      std::string base = item.jsonPath.filename().string();
      // The default name is the item file's base name without ".json".
      base = base.substr(0, base.size() - 5);
      item.name = base;
      if (j.contains("name")) {
        if (!j["name"].is_string() || j["name"].get<std::string>().empty())
          problem(at + ": \"name\" must be a non-empty text");
        else
          item.name = j["name"];
      }
      auto key = std::make_pair(item.folder, item.name);
      auto [it, fresh] = names.emplace(key, at);
      if (!fresh)
        problem(at + ": duplicate name \"" + item.name + "\" in its folder (also " + it->second + ")");
      // Id
      item.id = derivedId("item", item.rel);
      if (j.contains("id")) {
        if (!j["id"].is_string() || j["id"].get<std::string>().empty())
          problem(at + ": \"id\" must be a non-empty text");
        else
          item.id = j["id"];
      }
      auto [idIt, idFresh] = ids.emplace(item.id, at);
      if (!idFresh) problem(at + ": id " + item.id + " is also the id of " + idIt->second);
      // chooseRoot runs only when no problem was found, so its value("root", false) read always
      // meets a boolean.
      if (j.contains("root") && !j["root"].is_boolean()) problem(at + ": \"root\" must be true or false");
      // File
      if (j.contains("file")) {
        const Json& file = j["file"];
        std::string name = file.is_string() ? file.get<std::string>() : std::string();
        // The asset must be a plain name in the same folder: separators and dot names are refused,
        // so "file" cannot reach outside the item's folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos) {
          problem(at + ": \"file\" must name a file beside the item file");
        } else {
          item.assetName = name;
          item.assetPath = item.jsonPath.parent_path() / name;
          std::error_code ec;
          if (!fs::is_regular_file(item.assetPath, ec))
            problem(at + ": its file \"" + name + "\" is missing");
          else
            item.hasFile = true;
          // Two items in one folder may not share an asset, checked even when the file is absent.
          auto [a, aFresh] = assets.emplace(std::make_pair(item.folder, name), at);
          if (!aFresh) problem(at + ": \"" + name + "\" is also the file of " + a->second);
        }
      }
      // mimeType and filename describe the asset, so they are only allowed alongside "file".
      for (const char* k : {"mimeType", "filename"})
        if (j.contains(k)) {
          if (!j[k].is_string() || j[k].get<std::string>().empty())
            problem(at + ": \"" + k + "\" must be a non-empty text");
          else if (!j.contains("file"))
            problem(at + ": \"" + k + "\" needs a \"file\"");
        }
      if (j.contains("fields") && !j["fields"].is_object())
        problem(at + ": \"fields\" must be a JSON object");
      // encodeAll copies "record" keys over the generated ones last, so this check is what keeps
      // the tool's own keys intact.
      if (j.contains("record")) {
        if (!j["record"].is_object())
          problem(at + ": \"record\" must be a JSON object");
        else
          for (auto& [k, v] : j["record"].items())
            if (kGeneratedKeys.count(k))
              problem(at + ": \"record\" cannot set \"" + k + "\", which the tool writes");
      }
      // Indexes come from the element's position; items_ is not resized after walk, so they stay
      // valid.
      byPath_.emplace(item.rel, &item - items_.data());
      byId_.emplace(item.id, &item - items_.data());
    }
    for (const std::string& f : unnamedFiles_)
      warning(f + ": belongs to no item (name it in an item's \"file\"), left out");
  }

  // Rules in order: the one item marked "root"; else the only Project item in the top folder;
  // else, when the top has no Project, its only item. Example: a top folder with two non-Project
  // items and no mark is a problem, while one Project beside three other items picks the Project.
  void chooseRoot() {
    if (items_.empty()) {
      problem(display(top_) + ": holds no items");
      return;
    }
    std::vector<size_t> marked, topProjects, topItems;
    for (size_t i = 0; i < items_.size(); ++i) {
      const ItemInfo& item = items_[i];
      if (item.json.value("root", false)) marked.push_back(i);
      if (item.folder == 0) {
        topItems.push_back(i);
        if (item.type == "Project") topProjects.push_back(i);
      }
    }
    if (marked.size() > 1) {
      std::string list;
      for (size_t i : marked) list += " " + items_[i].file;
      problem("more than one item is marked \"root\":" + list);
    } else if (marked.size() == 1) {
      root_ = marked[0];
    } else if (topProjects.size() == 1) {
      root_ = topProjects[0];
    } else if (topProjects.empty() && topItems.size() == 1) {
      root_ = topItems[0];
    } else {
      problem(display(top_) + ": cannot tell the root item; put one Project item at the top of the "
              "folder or mark one item with \"root\": true");
    }
  }

  void nameFolders() {
    for (size_t i = 0; i < folders_.size(); ++i) {
      FolderInfo& f = folders_[i];
      // folders_ is in walk order, so each parent's id and logical path are set before any child
      // reads them.
      if (f.parent < 0 && !f.nameGiven) f.name = items_[root_].name;
      if (f.id.empty()) f.id = derivedId("folder", f.rel);
      if (f.parent < 0) {
        // The top's parent defaults to the id derived from ".."; the unpacker writes "parent" only
        // when it differs from that.
        if (f.parentId.empty()) f.parentId = derivedId("folder", "..");
        f.logical = f.name;
      } else {
        f.parentId = folders_[size_t(f.parent)].id;
        f.logical = folders_[size_t(f.parent)].logical + "/" + f.name;
      }
    }
    // Folder ids must be unique among folders; they are not compared with item ids.
    std::unordered_map<std::string, std::string> ids;
    for (const FolderInfo& f : folders_) {
      auto [it, fresh] = ids.emplace(f.id, display(f.dir));
      if (!fresh) problem(display(f.dir) + ": folder id " + f.id + " is also the id of " + it->second);
    }
    for (ItemInfo& item : items_) item.logical = folders_[size_t(item.folder)].logical + "/" + item.name;
  }

  // Turns a reference into an item id. "id:" plus an id is looked up directly; any other text is a
  // path, relative to the item's folder unless it starts with '/'. Example: from an item in
  // "scenes", "../models/tree.json" becomes "models/tree" and yields that item's id. On failure
  // `error` is set and the empty text returned.
  std::string resolve(const ItemInfo& from, const std::string& ref, std::string& error) {
    if (ref.rfind("id:", 0) == 0) {
      auto it = byId_.find(ref.substr(3));
      if (it != byId_.end()) return items_[it->second].id;
      error = "refers to \"" + ref + "\", but no item has that id";
      return {};
    }
    std::vector<std::string> parts;
    if (ref.empty()) {
      error = "an empty reference";
      return {};
    }
    if (ref[0] != '/') {
      const std::string& dir = folders_[size_t(from.folder)].rel;
      if (!dir.empty()) parts = splitPath(dir);
    }
    for (const std::string& part : splitPath(ref)) {
      // Empty parts and "." are skipped, so doubled or trailing slashes do no harm.
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) {
          error = "refers to \"" + ref + "\", which leads out of the project folder";
          return {};
        }
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    std::string path;
    for (const std::string& p : parts) path = joinRel(path, p);
    // The ".json" ending is optional in references.
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0)
      path.resize(path.size() - 5);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) {
      error = "refers to \"" + ref + "\", but there is no item \"" + path + ".json\"";
      return {};
    }
    return items_[it->second].id;
  }

  // Items are written sorted by logical path, then id, so package order follows folder and item
  // names rather than file names. Each record gets the generated keys first and the item's own
  // "record" keys last.
  void encodeAll() {
    std::vector<size_t> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (items_[a].logical != items_[b].logical) return items_[a].logical < items_[b].logical;
      return items_[a].id < items_[b].id;
    });
    package::WriteInput& in = result_.input;
    for (size_t i : order) {
      const ItemInfo& item = items_[i];
      const Catalogue::Type* type = catalogue_.find(item.type);
      const FolderInfo& folder = folders_[size_t(item.folder)];
      Json attributes = Json::object();
      Json links = Json::array();
      EncodeContext ctx;
      ctx.fieldSets = &type->fieldSets;
      // The callback captures the current item by reference; ctx lives only for this iteration, so
      // the capture never outlives it.
      ctx.resolve = [&](const std::string& ref, std::string& error) {
        return resolve(item, ref, error);
      };
      std::string itemId = item.id;
      // Default block ids hash the item id and the block prefix to 12 hex digits, the same formula
      // the unpacker uses, so block ids survive a round trip without being written out.
      ctx.defaultId = [itemId](const std::string& prefix) {
        return derivedId("block", itemId + ":" + prefix, 12);
      };
      // A static empty object lets `values` be a reference in both branches.
      static const Json noFields = Json::object();
      const Json& values = item.json.contains("fields") ? item.json["fields"] : noFields;
      encodeFields(type->fields, values, ctx, attributes, links);
      for (const std::string& e : ctx.errors) problem(item.file + ": " + e);
      for (const std::string& w : ctx.warnings) warning(item.file + ": " + w);

      Json record = Json::object();
      record["_id"] = item.id;
      record["name"] = item.name;
      Json folderRef = Json::object();
      folderRef["_id"] = folder.id;
      folderRef["name"] = folder.name;
      record["folder"] = std::move(folderRef);
      record["type"] = item.type;
      // Each record carries the catalogue's field definitions for its type, not any definitions
      // found in the files.
      record["fields"] = type->fields;
      record["fieldSets"] = type->fieldSets;
      record["attributes"] = std::move(attributes);
      record["links"] = std::move(links);
      if (item.json.contains("record"))
        for (auto& [k, v] : item.json["record"].items()) record[k] = v;

      package::WriteItem w;
      w.id = item.id;
      w.record = std::move(record);
      // The asset is read only now; a read failure becomes a problem, and run throws after the
      // loop.
      if (item.hasFile) {
        try {
          w.file = package::readFile(item.assetPath);
        } catch (const PackageError& e) {
          problem(item.file + ": " + e.what());
        }
        w.hasFile = true;
        // An explicit mimeType wins; otherwise it is guessed from the asset's extension.
        w.mimeType = item.json.value("mimeType", mimeTypeFor(item.assetName));
        w.filename = item.json.value("filename", item.assetName);
        result_.fileCount++;
        result_.fileBytes += w.file.size();
      }
      in.items.push_back(std::move(w));
    }
    in.rootId = items_[root_].id;
    // The top folder, index 0, is the package's root folder.
    in.rootFolder = folders_[0].id;
    // Folders depth first from the top, siblings by name.
    std::vector<std::vector<size_t>> children(folders_.size());
    // Index 0 is skipped because the top has no parent.
    for (size_t i = 1; i < folders_.size(); ++i) children[size_t(folders_[i].parent)].push_back(i);
    // Writes each folder before its children, sorting siblings by name and then id, so the folder
    // list does not depend on listing order.
    std::function<void(size_t)> add = [&](size_t i) {
      const FolderInfo& f = folders_[i];
      Json r = Json::object();
      r["_id"] = f.id;
      r["name"] = f.name;
      r["parent"] = f.parentId;
      for (auto& [k, v] : f.extra.items()) r[k] = v;
      in.folders.push_back(std::move(r));
      std::vector<size_t>& c = children[i];
      std::sort(c.begin(), c.end(), [&](size_t a, size_t b) {
        return std::tie(folders_[a].name, folders_[a].id) < std::tie(folders_[b].name, folders_[b].id);
      });
      for (size_t k : c) add(k);
    };
    add(0);
  }

  fs::path top_;
  const Catalogue& catalogue_;
  std::vector<FolderInfo> folders_;
  std::vector<ItemInfo> items_;
  std::vector<std::string> unnamedFiles_;
  std::unordered_map<std::string, size_t> byPath_;
  std::unordered_map<std::string, size_t> byId_;
  // Index into items_; meaningful only after chooseRoot succeeds.
  size_t root_ = 0;
  std::vector<std::string> problems_;
  ProjectRead result_;
};

// ---------------------------------------------------------------- unpacking

// A name that is safe as one file or folder name on every common system.
std::string safeName(const std::string& name) {
  // Replaces control bytes, DEL and characters some file systems reject with '_', strips trailing
  // spaces and dots and leading dots, and caps the length at 100 bytes. Example: "a/b: c." becomes
  // "a_b_ c".
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|' || c == 0x7f)
      out += '_';
    else
      out += char(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.size() > 100) out.resize(100);
  // Do not cut a UTF-8 sequence in half.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
    size_t i = out.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) --i;
    size_t len = out.size() - i;
    unsigned char lead = static_cast<unsigned char>(out[i]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len >= need) break;
    out.resize(i);
  }
  // A name that cleans down to nothing becomes "unnamed".
  if (out.empty()) out = "unnamed";
  return out;
}

// Names taken inside one folder, compared in ASCII lower case, so two names differing only in case
// never land in the same folder, which matters on case-insensitive file systems.
struct DirNames {
  std::unordered_set<std::string> used;  // lower-cased
  bool take(const std::string& n) { return used.insert(lower(n)).second; }
  bool free(const std::string& n) const { return !used.count(lower(n)); }
};

std::string withSuffix(const std::string& base, int n) {
  // The first use keeps the base; later ones read "base (2)", "base (3)" and so on.
  return n == 1 ? base : base + " (" + std::to_string(n) + ")";
}

class Unpacker {
 public:
  Unpacker(const package::Package& pkg, const Catalogue& catalogue) : pkg_(pkg), catalogue_(catalogue) {}

  // Writes everything under "<out>.unpacking-<pid>" and renames it into place only after all
  // writes succeed, so `out` is either left as it was or complete. The temporary folder is removed
  // on any failure, and file system errors become a PackageError.
  UnpackReport run(const fs::path& out) {
    std::error_code ec;
    // symlink_status makes even a dangling link count as existing; `out` may only be an existing
    // empty folder.
    if (fs::exists(fs::symlink_status(out, ec))) {
      if (!fs::is_directory(out, ec) || !fs::is_empty(out, ec))
        throw PackageError(pathText(out) + ": exists and is not an empty folder");
    }
    // Folders are planned first because planItems looks folders up by id and may add folders of
    // its own.
    planFolders();
    planItems();
    fs::path tmp = out;
    tmp += ".unpacking-" + std::to_string(getpid());
    // Clears a leftover from an earlier run that happened to have the same process id.
    fs::remove_all(tmp, ec);
    try {
      writeAll(tmp);
      if (fs::exists(out, ec)) fs::remove(out);
      fs::rename(tmp, out);
    } catch (const fs::filesystem_error& e) {
      fs::remove_all(tmp, ec);
      throw PackageError(pathText(out) + ": cannot write: " + e.code().message());
    } catch (...) {
      fs::remove_all(tmp, ec);
      throw;
    }
    return std::move(report_);
  }

 private:
  struct Folder {
    std::string id;
    // Points into the package's folder list; null for folders made up here.
    const Json* record = nullptr;
    Json synthetic;
    std::string name;
    int parent = -1;
    std::string rel;
    // Names already used inside this folder, for choosing unique child names.
    DirNames names;
    // Set for records whose parent chain never reaches the root folder; writeAll warns that their
    // parent was replaced.
    bool attachedUnderTop = false;
  };
  struct Item {
    std::string id;
    // Points into the package metadata, so the package must outlive the Unpacker.
    const Json* record;
    int folder = 0;
    std::string name;
    std::string base;
    std::string rel;
    std::string assetName;
    bool hasFile = false;
  };

  void warn(const std::string& s) { report_.warnings.push_back(s); }

  std::string label(const std::string& id, const Json& record) const {
    std::string name = record.is_object() && record.contains("name") && record["name"].is_string()
                           ? record["name"].get<std::string>()
                           : std::string();
    return "item " + id + (name.empty() ? "" : " \"" + name + "\"");
  }

  // Indexes folder records by id (first one wins), picks the root folder, then adds the root
  // folder's descendants in name order and finally any folder the tree did not reach.
  void planFolders() {
    std::unordered_map<std::string, const Json*> byId;
    std::vector<const Json*> order;
    for (const Json& f : pkg_.folders) {
      if (!f.is_object() || !f.contains("_id") || !f["_id"].is_string()) {
        warn("a folder record without an id is left out");
        continue;
      }
      std::string id = f["_id"];
      if (byId.emplace(id, &f).second) order.push_back(&f);
      else warn("folder " + id + " appears twice; the first is used");
    }
    const Json& root = rootRecord();
    std::string rootFolder;
    // Root folder: the header's rootFolder when it names a known folder, else the root item's
    // folder id, else the id the packer derives for the top (relative path "").
    if (pkg_.header.contains("rootFolder") && pkg_.header["rootFolder"].is_string() &&
        byId.count(pkg_.header["rootFolder"].get<std::string>()))
      rootFolder = pkg_.header["rootFolder"];
    else if (root.contains("folder") && root["folder"].is_object() &&
             root["folder"].value("_id", "") != "")
      rootFolder = root["folder"]["_id"];
    else
      rootFolder = derivedId("folder", "");
    // The top folder has parent -1, so its relative path stays "" and takes no name in any folder;
    // with no record its name comes from the root item's folder reference.
    addFolder(rootFolder, byId.count(rootFolder) ? byId[rootFolder] : nullptr, -1,
              root.contains("folder") && root["folder"].is_object()
                  ? root["folder"].value("name", "")
                  : std::string());
    // Children of each folder, by name, depth first.
    std::unordered_map<std::string, std::vector<const Json*>> children;
    // Records without "parent" are grouped under the empty id.
    for (const Json* f : order) children[f->value("parent", "")].push_back(f);
    for (auto& [parent, list] : children)
      std::sort(list.begin(), list.end(), [](const Json* a, const Json* b) {
        return std::make_pair(a->value("name", ""), a->value("_id", "")) <
               std::make_pair(b->value("name", ""), b->value("_id", ""));
      });
    // An explicit stack instead of recursion: each popped folder adds all its children in sorted
    // order, so "(2)" suffixes follow that order, and pushing them reversed makes the first child
    // the next one expanded.
    std::vector<int> stack{0};
    while (!stack.empty()) {
      int at = stack.back();
      stack.pop_back();
      auto it = children.find(folders_[size_t(at)].id);
      if (it == children.end()) continue;
      std::vector<int> added;
      for (const Json* f : it->second) {
        std::string id = (*f)["_id"];
        // Skips a record already placed, such as the root folder listed as some folder's child.
        if (folderIndex_.count(id)) continue;
        added.push_back(addFolder(id, f, at, ""));
      }
      for (auto r = added.rbegin(); r != added.rend(); ++r) stack.push_back(*r);
    }
    // Folders whose parent is unknown or not reachable from the root go straight under the top
    // folder.
    for (const Json* f : order) {
      std::string id = (*f)["_id"];
      if (folderIndex_.count(id)) continue;
      warn("folder " + id + " is not below the root folder; it is put at the top");
      int i = addFolder(id, f, 0, "");
      folders_[size_t(i)].attachedUnderTop = true;
    }
  }

  // The directory name is safeName of the folder's name, suffixed until it is free in the parent.
  // Example: siblings "Art" and "art" become "Art" and "art (2)". Every folder reserves the folder
  // file name.
  int addFolder(const std::string& id, const Json* record, int parent, const std::string& fallbackName) {
    Folder f;
    f.id = id;
    f.record = record;
    f.parent = parent;
    f.name = record && record->contains("name") && (*record)["name"].is_string()
                 ? (*record)["name"].get<std::string>()
                 : fallbackName;
    if (parent >= 0) {
      Folder& p = folders_[size_t(parent)];
      std::string base = safeName(f.name);
      std::string dir;
      for (int n = 1;; ++n) {
        dir = withSuffix(base, n);
        if (p.names.free(dir)) break;
      }
      p.names.take(dir);
      f.rel = joinRel(p.rel, dir);
    }
    f.names.take(kFolderFile);
    folders_.push_back(std::move(f));
    int index = int(folders_.size() - 1);
    folderIndex_[id] = index;
    return index;
  }

  const Json& rootRecord() const {
    // A static empty object keeps the returned reference valid when the root item is absent or not
    // an object.
    static const Json none = Json::object();
    auto it = pkg_.metadata.find(pkg_.rootId());
    return it != pkg_.metadata.end() && it->is_object() ? *it : none;
  }

  // Prefers the extension of the record's filename when it is 1 to 10 letters or digits,
  // lower-cased; else the first extension listed for the mimeType; else ".bin". Example:
  // "Tree.GLB" gives ".glb"; no filename with "image/jpeg" gives ".jpeg".
  static std::string extensionFor(const Json& record) {
    std::string ext;
    if (record.contains("filename") && record["filename"].is_string())
      ext = lower(extensionOf(record["filename"].get<std::string>()));
    bool ok = !ext.empty() && ext.size() <= 10 &&
              std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (ok) return "." + ext;
    std::string mime = record.value("mimeType", "");
    for (auto& [e, m] : kMimeTypes)
      if (m == mime) return "." + e;
    return ".bin";
  }

  // Gives each item its folder, a unique base name and, with a file, a unique asset name, all
  // checked against the folder's taken names.
  void planItems() {
    for (auto& [id, record] : pkg_.metadata.items()) {
      if (!record.is_object()) {
        warn("item " + id + " is not a JSON object and is left out");
        continue;
      }
      Item item;
      item.id = id;
      item.record = &record;
      std::string folderId;
      std::string folderName;
      if (record.contains("folder") && record["folder"].is_object()) {
        folderId = record["folder"].value("_id", "");
        folderName = record["folder"].value("name", "");
      }
      auto f = folderIndex_.find(folderId);
      // An item whose folder is unknown gets a folder at the top; a later item naming the same
      // folder id finds it through folderIndex_.
      if (f == folderIndex_.end()) {
        warn(label(id, record) + ": its folder " + (folderId.empty() ? "(none)" : folderId) +
             " is not in the package; a folder is made for it at the top");
        int i = addFolder(folderId.empty() ? derivedId("folder", "missing") : folderId, nullptr, 0,
                          folderName.empty() ? "missing folder" : folderName);
        f = folderIndex_.find(folders_[size_t(i)].id);
      }
      item.folder = f->second;
      item.name = record.contains("name") && record["name"].is_string() &&
                          !record["name"].get<std::string>().empty()
                      ? record["name"].get<std::string>()
                      : id;
      auto file = pkg_.files.find(id);
      item.hasFile = file != pkg_.files.end();
      std::string ext = item.hasFile ? extensionFor(record) : std::string();
      // A JSON asset gets ".data.json", so an item "config" writes "config.json" for itself and
      // "config.data.json" for its file.
      if (ext == ".json") ext = ".data.json";
      Folder& folder = folders_[size_t(item.folder)];
      std::string base = safeName(item.name);
      // Picks the smallest suffix that frees both the item file and, with a file, the asset name.
      for (int n = 1;; ++n) {
        std::string b = withSuffix(base, n);
        if (folder.names.free(b + ".json") && (!item.hasFile || folder.names.free(b + ext))) {
          base = b;
          break;
        }
      }
      folder.names.take(base + ".json");
      if (item.hasFile) {
        item.assetName = base + ext;
        folder.names.take(item.assetName);
        // The package declares a larger size than it holds for this file; the shorter data is
        // still written.
        if (file->second.size < file->second.declaredSize)
          warn(label(id, record) + ": its file is cut short (" + std::to_string(file->second.size) +
               " of " + std::to_string(file->second.declaredSize) + " bytes)");
      }
      item.base = base;
      // Same form as the packer's item path, so derivedId("item", rel) gives the same id when the
      // folder is packed again.
      item.rel = joinRel(folder.rel, base);
      itemIndex_[id] = items_.size();
      items_.push_back(std::move(item));
    }
  }

  // Writes a reference as a path from the item's folder to the target's item path, or as "id:"
  // plus the id when the target is not in the package. The loop stops before the target's last
  // part, so its own name always stays. Example: from "scenes" to "models/tree" gives
  // "../models/tree"; to "scenes/intro" it gives "intro".
  std::string referenceFrom(const Item& from, const std::string& id) const {
    auto it = itemIndex_.find(id);
    if (it == itemIndex_.end()) return "id:" + id;
    const Item& to = items_[it->second];
    std::vector<std::string> a = folders_[size_t(from.folder)].rel.empty()
                                     ? std::vector<std::string>{}
                                     : splitPath(folders_[size_t(from.folder)].rel);
    std::vector<std::string> b = splitPath(to.rel);
    size_t common = 0;
    while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
    std::string out;
    for (size_t i = common; i < a.size(); ++i) out = joinRel(out, "..");
    for (size_t i = common; i < b.size(); ++i) out = joinRel(out, b[i]);
    return out;
  }

  // Follows the packer's fallback rules without a mark; true when those rules would pick another
  // item or none, so "root": true must be written.
  bool rootNeedsMark() const {
    const std::string root = pkg_.rootId();
    std::vector<const Item*> top, topProjects;
    for (const Item& item : items_)
      if (item.folder == 0) {
        top.push_back(&item);
        if (item.record->value("type", "") == "Project") topProjects.push_back(&item);
      }
    if (topProjects.size() == 1) return topProjects[0]->id != root;
    if (topProjects.empty() && top.size() == 1) return top[0]->id != root;
    return true;
  }

  // Failure is checked after close, so errors that only show when the data is flushed are caught
  // too.
  void writeFile(const fs::path& p, std::span<const uint8_t> data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) throw PackageError(pathText(p) + ": cannot write: " + std::strerror(errno));
  }
  void writeText(const fs::path& p, const std::string& text) {
    writeFile(p, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Creates all folders first, then writes folder files and item files with their assets, counting
  // them in the report.
  void writeAll(const fs::path& tmp) {
    for (const Folder& f : folders_) fs::create_directories(tmp / f.rel);
    report_.folders = folders_.size();
    const std::string rootId = pkg_.rootId();
    const Json& root = rootRecord();
    // Folder files where a folder's record says more than its place does.
    for (const Folder& f : folders_) {
      Json j = Json::object();
      bool top = f.parent < 0;
      std::string defaultName = top ? root.value("name", "") : fs::path(f.rel).filename().string();
      if (top && itemIndex_.count(rootId)) defaultName = items_[itemIndex_.at(rootId)].name;
      if (f.name != defaultName) j["name"] = f.name;
      if (f.id != derivedId("folder", f.rel)) j["id"] = f.id;
      std::string parent = f.record ? f.record->value("parent", "") : std::string();
      if (top && parent != derivedId("folder", "..")) j["parent"] = parent;
      if (f.attachedUnderTop) warn("folder " + f.id + ": its parent " + parent + " is replaced by the top folder");
      if (f.record) {
        Json extra = Json::object();
        for (auto& [k, v] : f.record->items())
          if (k != "_id" && k != "name" && k != "parent") extra[k] = v;
        if (!extra.empty()) j["record"] = std::move(extra);
      }
      // An empty object means nothing differs, so no folder file is written.
      if (!j.empty()) writeText(tmp / f.rel / kFolderFile, formatJson(j));
    }
    bool markRoot = rootNeedsMark();
    // Remembers per type whether its definitions were compared, so each type is warned about at
    // most once, judged by its first record.
    std::map<std::string, bool> definitionsDiffer;
    for (const Item& item : items_) {
      const Json& record = *item.record;
      Json j = Json::object();
      std::string type = record.contains("type") && record["type"].is_string() ? record["type"].get<std::string>() : "";
      if (!type.empty()) j["type"] = type;
      else warn(label(item.id, record) + ": has no type");
      j["name"] = item.name;
      // The id is written only when packing would not derive it from the item's path.
      if (item.id != derivedId("item", item.rel)) j["id"] = item.id;
      if (item.id == rootId && markRoot) j["root"] = true;
      if (item.hasFile) {
        j["file"] = item.assetName;
        std::string mime = record.value("mimeType", "");
        // mimeType and filename are written only when they differ from what packing would guess
        // from the asset name.
        if (!mime.empty() && mime != mimeTypeFor(item.assetName)) j["mimeType"] = mime;
        std::string filename = record.value("filename", "");
        if (!filename.empty() && filename != item.assetName) j["filename"] = filename;
      }
      static const Json emptyObject = Json::object();
      static const Json emptyArray = Json::array();
      const Json& attributes = record.contains("attributes") ? record["attributes"] : emptyObject;
      const Json& links = record.contains("links") ? record["links"] : emptyArray;
      const Catalogue::Type* t = catalogue_.find(type);
      Decoded decoded;
      if (t) {
        DecodeContext ctx;
        ctx.fieldSets = &t->fieldSets;
        ctx.reference = [&](const std::string& id) { return referenceFrom(item, id); };
        std::string itemId = item.id;
        ctx.defaultId = [itemId](const std::string& prefix) {
          return derivedId("block", itemId + ":" + prefix, 12);
        };
        decoded = decodeFields(t->fields, attributes, links, ctx);
        for (const std::string& p : ctx.problems) warn(label(item.id, record) + ": " + p);
        if (!definitionsDiffer.count(type)) {
          bool differ = record.value("fields", Json::array()) != t->fields ||
                        record.value("fieldSets", Json::array()) != t->fieldSets;
          definitionsDiffer[type] = differ;
          if (differ)
            warn("records of type \"" + type +
                 "\" carry field definitions that differ from the catalogue's; pack writes the catalogue's");
        }
      } else {
        if (!type.empty()) warn(label(item.id, record) + ": unknown item type \"" + type + "\"");
        // With an unknown type, no field can be matched, so all attributes and links are kept
        // under "unmatched".
        decoded.unmatchedAttributes = attributes.is_object() ? attributes : Json::object();
        decoded.unmatchedLinks = links.is_array() ? links : Json::array();
      }
      j["fields"] = decoded.fields;
      Json extra = Json::object();
      // Keys the tool does not generate go under "record", which packing copies back onto the
      // record.
      for (auto& [k, v] : record.items())
        if (!kGeneratedKeys.count(k)) extra[k] = v;
      if (!extra.empty()) j["record"] = std::move(extra);
      // Leftover values are kept under "unmatched", which packing reports as a problem until they
      // are moved into "fields" or removed.
      if (!decoded.unmatchedAttributes.empty() || !decoded.unmatchedLinks.empty()) {
        Json u = Json::object();
        if (!decoded.unmatchedAttributes.empty()) u["attributes"] = decoded.unmatchedAttributes;
        if (!decoded.unmatchedLinks.empty()) u["links"] = decoded.unmatchedLinks;
        j["unmatched"] = std::move(u);
        warn(label(item.id, record) + ": values that fit no field of the catalogue are kept under \"unmatched\"");
      }
      const Folder& folder = folders_[size_t(item.folder)];
      writeText(tmp / folder.rel / (item.base + ".json"), formatJson(j));
      if (item.hasFile) {
        writeFile(tmp / folder.rel / item.assetName, pkg_.file(item.id));
        report_.files++;
      }
      report_.items++;
    }
  }

  const package::Package& pkg_;
  const Catalogue& catalogue_;
  std::vector<Folder> folders_;
  std::unordered_map<std::string, int> folderIndex_;
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> itemIndex_;
  UnpackReport report_;
};

void formatInto(const Json& v, int indent, std::string& out);

// One-line JSON with ", " and ": " separators; scalars are dumped with invalid UTF-8 replaced, not
// thrown on.
std::string inlineJson(const Json& v) {
  if (v.is_object()) {
    std::string s = "{";
    bool first = true;
    for (auto& [k, x] : v.items()) {
      if (!first) s += ", ";
      first = false;
      s += Json(k).dump() + ": " + inlineJson(x);
    }
    return s + "}";
  }
  if (v.is_array()) {
    std::string s = "[";
    bool first = true;
    for (const Json& x : v) {
      if (!first) s += ", ";
      first = false;
      s += inlineJson(x);
    }
    return s + "]";
  }
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps a value on one line when it is a scalar, empty, or short enough (flat length plus indent
// at most 90) and, for arrays, holds no non-empty object; otherwise one member per line, indented
// two more spaces. Example: an array of two short non-empty objects is always broken over lines,
// while {"a": 1} stays inline.
void formatInto(const Json& v, int indent, std::string& out) {
  std::string flat = inlineJson(v);
  bool nestedContainers = false;
  if (v.is_array())
    for (const Json& x : v) nestedContainers |= x.is_object() && !x.empty();
  if ((!v.is_object() && !v.is_array()) || v.empty() ||
      (flat.size() + size_t(indent) <= 90 && !nestedContainers)) {
    out += flat;
    return;
  }
  std::string pad(size_t(indent) + 2, ' ');
  if (v.is_object()) {
    out += "{\n";
    bool first = true;
    for (auto& [k, x] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out += pad + Json(k).dump() + ": ";
      formatInto(x, indent + 2, out);
    }
  } else {
    out += "[\n";
    bool first = true;
    for (const Json& x : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      formatInto(x, indent + 2, out);
    }
  }
  out += "\n" + std::string(size_t(indent), ' ') + (v.is_object() ? "}" : "]");
}

}  // namespace

// what() carries the first problem; the full list is in `problems`.
ProjectError::ProjectError(std::vector<std::string> p)
    : std::runtime_error(p.empty() ? "project folder has problems" : p.front()), problems(std::move(p)) {}

// Hashes "kind:path" and keeps the first `digits` hex characters, so the same kind and path give
// the same id when packing and unpacking. Example: an item at "scenes/intro" hashes
// "item:scenes/intro".
std::string derivedId(std::string_view kind, std::string_view path, size_t digits) {
  std::string text(kind);
  text += ':';
  text += path;
  return package::sha256Hex(text).substr(0, digits);
}

std::string mimeTypeFor(const std::string& fileName) {
  // The extension is lower-cased first, so "Photo.JPG" gives "image/jpeg"; unknown or absent
  // extensions give "application/octet-stream".
  auto it = kMimeTypes.find(lower(extensionOf(fileName)));
  return it == kMimeTypes.end() ? "application/octet-stream" : it->second;
}

ProjectRead readProjectFolder(const fs::path& folder, const Catalogue& catalogue) {
  return Packer(folder, catalogue).run();
}

UnpackReport writeProjectFolder(const package::Package& pkg, const fs::path& out,
                                const Catalogue& catalogue) {
  return Unpacker(pkg, catalogue).run(out);
}

std::string formatJson(const Json& value) {
  std::string out;
  formatInto(value, 0, out);
  // Ends the text with a newline.
  return out + "\n";
}

}  // namespace vantor::authoring
