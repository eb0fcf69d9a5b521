/*
 * Checks a package byte by byte against the catalogue, and summarises an already read package for
 * inspection. verifyPackage runs a fresh Verifier for each package, which works in this order:
 * read the container, unzip the body, split it into the metadata JSON, the folders JSON and the
 * data region, then check every record. While checking records it collects link edges, and a final
 * cycle search walks those edges, so the record pass must come first. Problems are collected, not
 * thrown. inspectPackage builds one JSON object holding counts, folder paths, the link tree from
 * the root and the items that tree never reaches.
 */
#include "Verify.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "FieldCodec.h"

namespace vantor::authoring {

using package::PackageError;

namespace {

// Items named in messages: id and, when it has one, the name in quotes.
std::string itemLabel(const std::string& id, const Json& record) {
  // Non-object records and records without a string name get the bare "item ID" label.
  std::string name;
  if (record.is_object()) {
    auto it = record.find("name");
    if (it != record.end() && it->is_string()) name = it->get<std::string>();
  }
  // A long name becomes its first 77 characters plus "...", so the quoted part is never longer
  // than 80 characters.
  if (name.size() > 80) name = name.substr(0, 77) + "...";
  return "item " + id + (name.empty() ? "" : " \"" + name + "\"");
}

// Uppercase digits fail, so a recorded hash must be in exactly the lowercase form that checkFile
// compares it with.
bool isHex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts only non-negative integers and leaves `out` untouched otherwise: 5 gives true, -1 and
// 2.5 give false.
bool asSize(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = uint64_t(v.get<int64_t>());
    return true;
  }
  return false;
}

class Verifier {
 public:
  // run moves problems_ out and never clears edges_, so each package needs its own instance, as
  // verifyPackage creates.
  Verifier(const Catalogue& catalogue) : catalogue_(catalogue) {}

  std::vector<Problem> run(std::span<const uint8_t> bytes, const package::Progress& progress) {
    package::Container c;
    try {
      // A container that cannot be read at all ends the check with that one problem.
      c = package::readContainer(bytes);
    } catch (const PackageError& e) {
      add("package", e.what());
      return std::move(problems_);
    }
    // A wrong magic is reported, but checking goes on so the rest is still described.
    if (!c.magicOk) add("package", "the first 8 bytes are not \"OSTRPACK\"");
    const Json& h = c.header;
    std::string root;
    if (!h.contains("root") || !h["root"].is_string()) add("package", "header has no \"root\" text");
    else root = h["root"];
    if (h.contains("type") && !h["type"].is_string()) add("package", "header \"type\" is not a text");
    if (!h.contains("type")) add("package", "header has no \"type\"");
    if (!h.contains("rootFolder") || !h["rootFolder"].is_string())
      add("package", "header has no \"rootFolder\" text");
    uint64_t metadataSize = 0, foldersSize = 0;
    bool sizesOk = true;
    // Both sizes go through the same check, and both are reported when both are bad.
    for (auto [key, out] : {std::pair{"metadataSize", &metadataSize}, std::pair{"foldersSize", &foldersSize}}) {
      if (!h.contains(key) || !asSize(h[key], *out)) {
        add("package", std::string("header \"") + key + "\" is missing or not a non-negative integer");
        sizesOk = false;
      }
    }

    package::GzipInfo gz;
    std::vector<uint8_t> body;
    try {
      // A body that will not unzip ends the check, while bytes after the gzip member are only
      // reported.
      body = package::gunzip(c.compressed, &gz, UINT64_MAX, progress);
    } catch (const PackageError& e) {
      add("package", e.what());
      return std::move(problems_);
    }
    if (gz.trailingBytes)
      add("package", std::to_string(gz.trailingBytes) + " bytes follow the gzip member");
    // Without both sizes the body cannot be split, so nothing after this point can be checked.
    if (!sizesOk) return std::move(problems_);
    // Subtracting instead of adding keeps the sum from wrapping. For example, with a body of 100
    // bytes, metadata 60 and folders 50, 50 is greater than 40, so the sizes are reported.
    if (metadataSize > body.size() || foldersSize > body.size() - metadataSize) {
      add("package", "metadataSize " + std::to_string(metadataSize) + " + foldersSize " +
                         std::to_string(foldersSize) + " exceed the body of " +
                         std::to_string(body.size()) + " bytes");
      return std::move(problems_);
    }
    // Views into body need no bounds check of their own, because the test above holds both ranges
    // inside it.
    auto text = [&](uint64_t from, uint64_t size) {
      return std::string_view(reinterpret_cast<const char*>(body.data()) + from, size);
    };
    Json metadata, folders;
    try {
      metadata = Json::parse(text(0, metadataSize));
    } catch (const nlohmann::json::exception& e) {
      add("package", std::string("metadata is not valid JSON: ") + e.what());
      return std::move(problems_);
    }
    // Depth is checked before the type, so a deeply nested value is reported as too deep rather
    // than as not an object.
    if (package::nestsDeeperThan(metadata, package::kMaxJsonDepth)) {
      add("package", "metadata nests deeper than " + std::to_string(package::kMaxJsonDepth) + " levels");
      return std::move(problems_);
    }
    if (!metadata.is_object()) {
      add("package", "metadata is not a JSON object");
      return std::move(problems_);
    }
    try {
      // Bad folders are reported and replaced with an empty array so the items are still checked;
      // every item's folder is then reported as missing.
      folders = Json::parse(text(metadataSize, foldersSize));
      if (package::nestsDeeperThan(folders, package::kMaxJsonDepth)) {
        add("package", "folders nest deeper than " + std::to_string(package::kMaxJsonDepth) + " levels");
        folders = Json::array();
      } else if (!folders.is_array()) {
        add("package", "folders are not a JSON array");
        folders = Json::array();
      }
    } catch (const nlohmann::json::exception& e) {
      add("package", std::string("folders are not valid JSON: ") + e.what());
      folders = Json::array();
    }
    std::unordered_set<std::string> folderIds;
    for (const Json& f : folders) {
      if (!f.is_object() || !f.contains("_id") || !f["_id"].is_string()) {
        add("package", "a folder record has no \"_id\"");
        continue;
      }
      if (!folderIds.insert(f["_id"].get<std::string>()).second)
        add("package", "folder " + f["_id"].get<std::string>() + " appears twice");
    }
    if (h.contains("rootFolder") && h["rootFolder"].is_string() &&
        !folderIds.count(h["rootFolder"].get<std::string>()))
      add("package", "the root folder " + h["rootFolder"].get<std::string>() + " is not among the folders");

    // The pointers aim into metadata, which is not changed for the rest of run.
    std::unordered_map<std::string, const Json*> records;
    for (auto& [id, record] : metadata.items()) records.emplace(id, &record);
    // The data region follows both JSON parts. For example, metadata 300 and folders 100 in a body
    // of 1000 bytes give data at bytes 400 to 999, a size of 600.
    uint64_t dataStart = metadataSize + foldersSize;
    uint64_t dataSize = body.size() - dataStart;

    if (!root.empty() && !records.count(root)) add("package", "no record under the root id " + root);
    if (!root.empty() && records.count(root)) {
      const Json& r = *records[root];
      // A root record without "type" yields null here, which differs from any header type.
      if (h.contains("type") && h["type"].is_string() && r.is_object() &&
          r.value("type", Json()) != h["type"])
        add("package", "header type " + h["type"].dump() + " differs from the root item's type");
    }

    for (auto& [id, record] : metadata.items()) {
      std::string who = itemLabel(id, record);
      if (!record.is_object()) {
        add(who, "the record is not a JSON object");
        continue;
      }
      if (record.contains("_id") && record["_id"] != id)
        add(who, "its \"_id\" " + record["_id"].dump() + " differs from its key");
      auto folder = record.find("folder");
      if (folder == record.end() || !folder->is_object() || !folder->contains("_id") ||
          !(*folder)["_id"].is_string())
        add(who, "the record has no \"folder\" with an \"_id\"");
      else if (!folderIds.count((*folder)["_id"].get<std::string>()))
        add(who, "its folder " + (*folder)["_id"].get<std::string>() + " is not among the folders");
      auto links = record.find("links");
      bool linksOk = links != record.end() && links->is_array();
      if (!linksOk) add(who, "the record has no \"links\" array");
      // Edges are recorded only to items that exist, so the cycle search and records.at there only
      // ever meet known ids.
      if (linksOk)
        for (const Json& l : *links) {
          if (!l.is_object() || !l.contains("to") || !l["to"].is_string()) {
            add(who, "a link has no \"to\" text");
            continue;
          }
          std::string to = l["to"];
          std::string usage = l.contains("usage") && l["usage"].is_string() ? l["usage"].get<std::string>() : "?";
          if (!records.count(to)) add(who, "link \"" + usage + "\" points to the missing item " + to);
          else edges_[id].push_back(to);
        }
      // File and fields are checked even after earlier problems with this item, so one pass
      // reports all of them.
      checkFile(who, record, body, dataStart, dataSize);
      checkFields(who, record, linksOk);
    }
    findCycles(metadata, records);
    return std::move(problems_);
  }

 private:
  void add(const std::string& subject, const std::string& message) {
    problems_.push_back({subject, message});
  }

  void checkFile(const std::string& who, const Json& record, const std::vector<uint8_t>& body,
                 uint64_t dataStart, uint64_t dataSize) {
    auto fs = record.find("filesize");
    // A missing, null or zero "filesize" means the item has no file, and nothing else is checked.
    if (fs == record.end() || fs->is_null()) return;
    uint64_t size = 0;
    if (!asSize(*fs, size)) {
      add(who, "\"filesize\" is not a non-negative integer");
      return;
    }
    if (size == 0) return;
    // A missing "packageFileOffset" counts as 0, the start of the data region.
    uint64_t offset = 0;
    auto off = record.find("packageFileOffset");
    if (off != record.end() && !asSize(*off, offset)) {
      add(who, "\"packageFileOffset\" is not a non-negative integer");
      return;
    }
    // Same wrap-free range test: with a data region of 1000 bytes, offset 900 and size 200 fail
    // because 200 is greater than 100.
    if (offset > dataSize || size > dataSize - offset) {
      add(who, "its file (offset " + std::to_string(offset) + ", " + std::to_string(size) +
                   " bytes) runs past the end of the data region of " + std::to_string(dataSize) +
                   " bytes");
      return;
    }
    auto hash = record.find("hash");
    if (hash == record.end() || !hash->is_string() || !isHex64(hash->get<std::string>())) {
      add(who, "its file has no \"hash\" of 64 lowercase hexadecimal digits");
      return;
    }
    // The hash covers exactly the file's bytes, which start at dataStart plus the offset into the
    // body.
    std::string actual = package::sha256Hex(
        std::span<const uint8_t>(body.data() + dataStart + offset, size));
    if (actual != hash->get<std::string>())
      add(who, "its file's SHA-256 is " + actual + ", not the recorded " + hash->get<std::string>());
  }

  void checkFields(const std::string& who, const Json& record, bool linksOk) {
    auto type = record.find("type");
    if (type == record.end() || !type->is_string()) {
      add(who, "the record has no \"type\"");
      return;
    }
    // Field checks need the type's catalogue entry, so an unknown type skips them.
    const Catalogue::Type* t = catalogue_.find(type->get<std::string>());
    if (!t) {
      add(who, "unknown item type \"" + type->get<std::string>() + "\"");
      return;
    }
    static const Json emptyObject = Json::object();
    static const Json emptyArray = Json::array();
    auto attrs = record.find("attributes");
    // A non-object "attributes" is reported and then decoded as empty, so links are still matched.
    const Json& attributes = attrs != record.end() && attrs->is_object() ? *attrs : emptyObject;
    if (attrs != record.end() && !attrs->is_object()) add(who, "\"attributes\" is not a JSON object");
    // Links that failed the check in run are decoded as empty, so decodeFields never sees a
    // non-array.
    const Json& links = linksOk ? record["links"] : emptyArray;
    DecodeContext ctx;
    ctx.fieldSets = &t->fieldSets;
    Decoded d = decodeFields(t->fields, attributes, links, ctx);
    for (const std::string& p : ctx.problems) add(who, p);
    // Attributes and links share one cap of 20 messages, and `total` counts both lists for the
    // closing line.
    size_t shown = 0, total = d.unmatchedAttributes.size() + d.unmatchedLinks.size();
    const size_t limit = 20;
    for (auto& [key, v] : d.unmatchedAttributes.items()) {
      if (shown++ == limit) break;
      add(who, "attribute \"" + key + "\" is not a field of \"" + t->entry->value("name", "") +
                   "\" in the catalogue");
    }
    for (const Json& l : d.unmatchedLinks) {
      if (shown++ >= limit) break;
      std::string usage = l.is_object() && l.contains("usage") && l["usage"].is_string()
                              ? l["usage"].get<std::string>()
                              : "?";
      add(who, "link \"" + usage + "\" is not a field of \"" + t->entry->value("name", "") +
                   "\" in the catalogue");
    }
    if (total > limit) add(who, "... and " + std::to_string(total - limit) + " more fields not in the catalogue");
  }

  // Strongly connected components (iterative Tarjan); each cycle is one line.
  void findCycles(const Json& metadata, const std::unordered_map<std::string, const Json*>& records) {
    // index is the visit order and low is the smallest index reachable while still on the stack;
    // an item is visited once its index is set.
    std::unordered_map<std::string, int> index, low;
    std::unordered_set<std::string> onStack;
    std::vector<std::string> stack;
    int counter = 0;
    // Each frame is one item on the explicit depth-first path, with `next` being its next outgoing
    // edge to follow.
    struct Frame {
      std::string id;
      size_t next;
    };
    for (auto& [start, r] : metadata.items()) {
      if (index.count(start)) continue;
      std::vector<Frame> frames{{start, 0}};
      index[start] = low[start] = counter++;
      stack.push_back(start);
      onStack.insert(start);
      while (!frames.empty()) {
        Frame& f = frames.back();
        // operator[] creates an empty list for items without links, so every id has edges to walk.
        std::vector<std::string>& out = edges_[f.id];
        if (f.next < out.size()) {
          const std::string& to = out[f.next++];
          if (!index.count(to)) {
            index[to] = low[to] = counter++;
            stack.push_back(to);
            onStack.insert(to);
            frames.push_back({to, 0});
          } else if (onStack.count(to)) {
            low[f.id] = std::min(low[f.id], index[to]);
          }
          continue;
        }
        // The id is copied because popping the frame leaves f pointing at nothing.
        std::string id = f.id;
        frames.pop_back();
        // A finished child passes its low value up, as a return from recursion would.
        if (!frames.empty()) low[frames.back().id] = std::min(low[frames.back().id], low[id]);
        // Only the item whose low equals its own index starts a component. For example, with A→B
        // and B→A, B gets low 0 from A, so B is skipped and A later pops both.
        if (low[id] != index[id]) continue;
        std::vector<std::string> component;
        for (;;) {
          std::string top = stack.back();
          stack.pop_back();
          onStack.erase(top);
          component.push_back(top);
          if (top == id) break;
        }
        // A one-item component is a cycle only if the item links to itself.
        bool selfLoop = component.size() == 1 &&
                        std::count(edges_[id].begin(), edges_[id].end(), id) > 0;
        if (component.size() < 2 && !selfLoop) continue;
        // Reversed, the component starts with its first-visited item, which also names the
        // problem's subject.
        std::reverse(component.begin(), component.end());
        std::string list;
        for (size_t i = 0; i < component.size() && i < 10; ++i)
          list += (i ? ", " : "") + itemLabel(component[i], *records.at(component[i]));
        if (component.size() > 10) list += ", ... (" + std::to_string(component.size()) + " items)";
        add(itemLabel(component[0], *records.at(component[0])),
            "links form a cycle through " + list);
      }
    }
  }

  const Catalogue& catalogue_;
  std::vector<Problem> problems_;
  // Filled by run with edges to existing items only, and read by findCycles.
  std::unordered_map<std::string, std::vector<std::string>> edges_;
};

}  // namespace

std::vector<Problem> verifyPackage(std::span<const uint8_t> bytes, const Catalogue& catalogue,
                                   const package::Progress& progress) {
  try {
    return Verifier(catalogue).run(bytes, progress);
  } catch (const std::bad_alloc&) {
    return {{"package", "out of memory while checking"}};
  } catch (const std::exception& e) {
    return {{"package", std::string("cannot be checked: ") + e.what()}};
  }
}

Json inspectPackage(const package::Package& pkg, uint64_t fileSize) {
  Json out = Json::object();
  out["fileSize"] = fileSize;
  out["header"] = pkg.header;
  out["bodySize"] = uint64_t(pkg.body.size());
  // The data region is everything in the body after dataOffset.
  out["dataRegionSize"] = uint64_t(pkg.body.size() - pkg.dataOffset);
  Json gzip = Json::object();
  gzip["mtime"] = pkg.gzip.mtime;
  gzip["os"] = pkg.gzip.os;
  gzip["flags"] = pkg.gzip.flags;
  out["gzip"] = gzip;
  out["magicOk"] = pkg.magicOk;

  std::unordered_map<std::string, const Json*> records;
  // std::map keeps the type counts sorted by type name; records without a string type are counted
  // under "?".
  std::map<std::string, uint64_t> types;
  uint64_t withFile = 0, fileBytes = 0;
  for (auto& [id, r] : pkg.metadata.items()) {
    records.emplace(id, &r);
    types[r.is_object() && r.contains("type") && r["type"].is_string() ? r["type"].get<std::string>() : "?"]++;
  }
  for (auto& [id, range] : pkg.files) {
    withFile++;
    fileBytes += range.size;
  }
  out["items"] = uint64_t(pkg.metadata.size());
  out["itemsWithFile"] = withFile;
  out["fileBytes"] = fileBytes;
  out["types"] = types;

  // Folders as paths from the root folder.
  std::unordered_map<std::string, const Json*> folderById;
  for (const Json& f : pkg.folders)
    if (f.is_object() && f.contains("_id") && f["_id"].is_string()) folderById.emplace(f["_id"], &f);
  std::map<std::string, uint64_t> itemsPerFolder;
  // Items whose folder has no "_id" are counted under the empty id.
  for (auto& [id, r] : pkg.metadata.items())
    if (r.is_object() && r.contains("folder") && r["folder"].is_object())
      itemsPerFolder[r["folder"].value("_id", "")]++;
  // Walks parent links up to the top, so folder "art" whose parent "root" has no parent gives
  // "/root/art".
  auto pathOf = [&](std::string id) {
    std::string path;
    std::unordered_set<std::string> seen;
    // `seen` stops a loop of parents, and an unknown id ends the walk.
    while (folderById.count(id) && seen.insert(id).second) {
      const Json& f = *folderById[id];
      path = "/" + f.value("name", "?") + path;
      id = f.value("parent", "");
    }
    return path.empty() ? "/?" : path;
  };
  Json folders = Json::array();
  for (const Json& f : pkg.folders) {
    if (!f.is_object() || !f.contains("_id") || !f["_id"].is_string()) continue;
    Json e = Json::object();
    e["id"] = f["_id"];
    e["path"] = pathOf(f["_id"]);
    // operator[] gives 0 for folders that hold no items.
    e["items"] = itemsPerFolder[f["_id"].get<std::string>()];
    folders.push_back(std::move(e));
  }
  out["folders"] = std::move(folders);

  // The link tree from the root: each item expanded at its first visit only.
  std::unordered_set<std::string> visited;
  // Builds one tree entry. A link target with no record is marked "missing" and never expanded.
  auto node = [&](const std::string& id, const std::string& usage) {
    Json n = Json::object();
    n["id"] = id;
    if (!usage.empty()) n["usage"] = usage;
    auto it = records.find(id);
    if (it == records.end()) {
      n["missing"] = true;
      return n;
    }
    const Json& r = *it->second;
    if (r.is_object()) {
      n["name"] = r.value("name", Json());
      n["type"] = r.value("type", Json());
      auto range = pkg.files.find(id);
      if (range != pkg.files.end()) n["fileSize"] = range->second.size;
    }
    return n;
  };
  Json tree = node(pkg.rootId(), "");
  struct Frame {
    Json* json;
    const Json* links;
    size_t next;
  };
  std::vector<Frame> frames;
  // Returns the links to walk only on an item's first visit; later visits are marked "seenAbove",
  // which keeps the tree finite even when links form cycles.
  auto expand = [&](Json& n) -> const Json* {
    std::string id = n["id"];
    if (n.contains("missing")) return nullptr;
    if (!visited.insert(id).second) {
      n["seenAbove"] = true;
      return nullptr;
    }
    const Json& r = *records[id];
    if (!r.is_object() || !r.contains("links") || !r["links"].is_array() || r["links"].empty()) return nullptr;
    n["children"] = Json::array();
    return &r["links"];
  };
  if (const Json* l = expand(tree)) frames.push_back({&tree, l, 0});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next >= f.links->size()) {
      frames.pop_back();
      continue;
    }
    const Json& link = (*f.links)[f.next++];
    if (!link.is_object() || !link.contains("to") || !link["to"].is_string()) continue;
    std::string usage = link.contains("usage") && link["usage"].is_string() ? link["usage"].get<std::string>() : "";
    Json& children = (*f.json)["children"];
    // A frame points at its node inside its parent's children array, and that array only grows
    // after the frame is popped, so the pointers on the stack stay valid.
    children.push_back(node(link["to"], usage));
    Json& child = children.back();
    // Very deep chains are cut so that printing them stays within bounds.
    if (frames.size() >= kMaxTreeDepth) {
      child["deeperNotShown"] = true;
      continue;
    }
    if (const Json* l = expand(child)) frames.push_back({&child, l, 0});
  }
  out["tree"] = std::move(tree);
  // Every item the walk from the root never expanded is listed here.
  Json unreachable = Json::array();
  for (auto& [id, r] : pkg.metadata.items())
    if (!visited.count(id)) unreachable.push_back(node(id, ""));
  out["unreachable"] = std::move(unreachable);
  return out;
}

}  // namespace vantor::authoring
