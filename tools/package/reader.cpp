// Parsing a package into header, records, folders and file ranges.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "package.h"

namespace vantor::package {
namespace {

// Views the bytes as characters without copying them; the view is only valid while the span's
// storage lives.
std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Turns both failure kinds into a PackageError prefixed by `what`: a syntax error from the
// library, and a document that is well formed but nests past kMaxJsonDepth.
Json parseJson(std::span<const uint8_t> bytes, const char* what) {
  Json v;
  try {
    v = Json::parse(asText(bytes));
  } catch (const nlohmann::json::exception& e) {
    throw PackageError(std::string(what) + " is not valid JSON: " + e.what());
  }
  if (nestsDeeperThan(v, kMaxJsonDepth))
    throw PackageError(std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                       " levels");
  return v;
}

// Missing keys, non-integers and negatives throw. An unsigned value above the int64 range also
// reads back as negative through get<int64_t> and is rejected.
uint64_t sizeField(const Json& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end()) throw PackageError(std::string("header has no '") + key + "'");
  if (!it->is_number_integer() || it->get<int64_t>() < 0)
    throw PackageError(std::string("header '") + key + "' is not a non-negative integer");
  return it->get<uint64_t>();
}

// A record's nonnegative integer field, or 0 when absent or of another kind.
uint64_t recordSize(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  // Floats are truncated toward zero, so 12.9 gives 12. The bound just below 2^64 keeps the
  // conversion in range; NaN, zero and negatives fail the test and give 0.
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d > 0 && d < 1.8e19 ? uint64_t(d) : 0;
  }
  // Negative integers count as absent instead of wrapping to a huge unsigned size.
  if (it->is_number_integer() && it->get<int64_t>() < 0) return 0;
  return it->get<uint64_t>();
}

}  // namespace

// Splits the raw bytes into an 8-byte magic, a little-endian 32-bit header length, the JSON header
// and the compressed rest. A wrong magic is only recorded in magicOk and does not stop parsing.
Container readContainer(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPrefixSize)
    throw PackageError("file is too short to be a package (" + std::to_string(bytes.size()) +
                       " bytes)");
  Container c;
  c.magicOk = std::memcmp(bytes.data(), kMagic, 8) == 0;
  uint32_t raw = uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 |
                 uint32_t(bytes[11]) << 24;
  // The length is read as int32, so values of 2^31 or more come out negative and are rejected. The
  // comparison subtracts instead of adding so it cannot overflow; this holds because the size was
  // already checked against kPrefixSize.
  c.headerLength = int32_t(raw);
  if (c.headerLength < 0 || uint64_t(c.headerLength) > bytes.size() - kPrefixSize)
    throw PackageError("header length " + std::to_string(c.headerLength) +
                       " does not fit in a file of " + std::to_string(bytes.size()) + " bytes");
  c.header = parseJson(bytes.subspan(kPrefixSize, size_t(c.headerLength)), "header");
  if (!c.header.is_object()) throw PackageError("header is not a JSON object");
  // Everything after the header is passed on unparsed as the gzip stream.
  c.compressed = bytes.subspan(kPrefixSize + size_t(c.headerLength));
  return c;
}

// Gives an empty string when the header lacks a text root; rootRecord then looks up the empty id.
std::string Package::rootId() const {
  auto it = header.find("root");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& Package::rootRecord() const {
  std::string id = rootId();
  auto it = metadata.find(id);
  if (it == metadata.end()) throw PackageError("no record under the root id '" + id + "'");
  return *it;
}

// Gives an empty span for ids without a FileRange, which includes records with a zero or missing
// filesize. readPackage clamps every range into body, so subspan stays in bounds.
std::span<const uint8_t> Package::file(const std::string& id) const {
  auto it = files.find(id);
  if (it == files.end()) return {};
  return std::span<const uint8_t>(body).subspan(it->second.offset, it->second.size);
}

// Runs in a fixed order: container, header size fields, decompression capped at
// options.maxBodySize, then the body is cut into metadata JSON, folders JSON and the file data
// after them. With checkRecords set, it also checks each record's shape and every link reachable
// from root. Without it, malformed records are skipped without error.
Package readPackage(std::span<const uint8_t> bytes, const ReadOptions& options) {
  Container c = readContainer(bytes);
  Package p;
  p.magicOk = c.magicOk;
  p.header = std::move(c.header);
  if (!p.header.contains("root") || !p.header["root"].is_string())
    throw PackageError("header has no 'root' text");
  uint64_t metadataSize = sizeField(p.header, "metadataSize");
  uint64_t foldersSize = sizeField(p.header, "foldersSize");
  p.body = gunzip(c.compressed, &p.gzip, options.maxBodySize, options.progress);
  // Written as a subtraction so a huge foldersSize cannot wrap the sum: with a 100-byte body,
  // metadataSize 60 and foldersSize 50 fails because 50 > 40.
  if (metadataSize > p.body.size() || foldersSize > p.body.size() - metadataSize)
    throw PackageError("metadataSize " + std::to_string(metadataSize) + " + foldersSize " +
                       std::to_string(foldersSize) + " exceed the body of " +
                       std::to_string(p.body.size()) + " bytes");
  std::span<const uint8_t> body(p.body);
  p.metadata = parseJson(body.subspan(0, metadataSize), "metadata");
  if (!p.metadata.is_object()) throw PackageError("metadata is not a JSON object");
  p.folders = parseJson(body.subspan(metadataSize, foldersSize), "folders");
  if (!p.folders.is_array()) throw PackageError("folders are not a JSON array");
  p.dataOffset = metadataSize + foldersSize;

  // dataSize is what remains after the two JSON parts; packageFileOffset is relative to that
  // region.
  uint64_t dataSize = p.body.size() - p.dataOffset;
  const bool check = options.checkRecords;
  for (auto& [id, record] : p.metadata.items()) {
    if (!record.is_object()) {
      if (check) throw PackageError("record " + id + " is not a JSON object");
      continue;
    }
    auto folder = record.find("folder");
    if (check && (folder == record.end() || !folder->is_object()))
      throw PackageError("record " + id + " has no 'folder'");
    auto links = record.find("links");
    if (check && (links == record.end() || !links->is_array()))
      throw PackageError("record " + id + " has no 'links'");
    uint64_t size = recordSize(record, "filesize");
    if (size == 0) continue;
    uint64_t offset = recordSize(record, "packageFileOffset");
    FileRange r;
    r.declaredSize = size;
    // Offsets and sizes past the end are clamped instead of rejected: with 6 data bytes, offset 2
    // and filesize 10 give the last 4 bytes, while declaredSize keeps 10.
    r.offset = p.dataOffset + std::min(offset, dataSize);
    r.size = std::min(size, p.body.size() - r.offset);
    p.files.emplace(id, r);
  }

  if (!check) return p;
  // Every link reachable from the root must name a present record.
  std::string root = p.rootId();
  // Indexed once, so each link costs a hash lookup instead of a search of the metadata object.
  std::unordered_map<std::string, const Json*> index;
  for (auto& [id, record] : p.metadata.items()) index.emplace(id, &record);
  if (!index.count(root)) throw PackageError("no record under the root id '" + root + "'");
  std::unordered_set<std::string> seen{root};
  // An explicit stack instead of recursion keeps long link chains off the call stack, and seen
  // stops cycles from being walked twice. Only records reachable from root have their links
  // checked.
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string id = std::move(todo.back());
    todo.pop_back();
    // index[id] exists because an id is only pushed after index.count succeeded, and its links is
    // an array because the record loop above threw otherwise.
    for (const Json& link : (*index[id])["links"]) {
      if (!link.is_object()) throw PackageError("record " + id + " has a link that is not an object");
      auto to = link.find("to");
      if (to == link.end() || !to->is_string())
        throw PackageError("record " + id + " has a link without 'to'");
      std::string target = to->get<std::string>();
      if (!index.count(target))
        throw PackageError("record " + id + " links to missing item " + target);
      if (seen.insert(target).second) todo.push_back(target);
    }
  }
  return p;
}

// Measures the file by seeking to its end, then reads it whole. An empty file gives an empty
// vector without a read call.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackageError(path.string() + ": cannot open: " + std::strerror(errno));
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) throw PackageError(path.string() + ": cannot read");
  in.seekg(0);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (size && !in.read(reinterpret_cast<char*>(data.data()), size))
    throw PackageError(path.string() + ": cannot read");
  return data;
}

// Writes to the path with ".part" appended and renames that over path only after the stream closes
// without error. A failed write therefore leaves path as it was, and the temporary file is
// removed.
void writeFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data) {
  std::filesystem::path tmp = path;
  tmp += ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw PackageError(path.string() + ": cannot write: " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw PackageError(path.string() + ": cannot write: " + std::strerror(errno));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw PackageError(path.string() + ": cannot write: " + ec.message());
  }
}

// readFile's own errors already name the path, so only parse errors are caught and prefixed with
// it.
Package readPackageFile(const std::filesystem::path& path, const ReadOptions& options) {
  std::vector<uint8_t> bytes = readFile(path);
  try {
    return readPackage(bytes, options);
  } catch (const PackageError& e) {
    throw PackageError(path.string() + ": " + e.what());
  }
}

// Depth-first walk with an explicit stack. The top value is depth 1, and only arrays and objects
// are pushed, so scalars never add a level: {"a":[[1]]} has depth 3 and gives true for limit 2 and
// false for limit 3.
bool nestsDeeperThan(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    if (v->is_object()) {
      for (auto& [k, child] : v->items())
        if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    } else if (v->is_array()) {
      for (const Json& child : *v)
        if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Walks depth-first in pre-order from rootId, following each record's links in array order. It
// skips links that are not objects, lack a text 'to', name an absent id or reach an id already
// listed. Records never reached are appended in metadata order; if rootId has no record, the
// result is the metadata order alone.
std::vector<std::string> linkOrder(const Json& metadata, const std::string& rootId) {
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  // Lookups in ordered JSON objects are linear: index the records once.
  std::unordered_map<std::string, const Json*> index;
  for (auto& [id, record] : metadata.items()) index.emplace(id, &record);
  // Iterative pre-order walk: each frame is a record and the next link to follow.
  struct Frame {
    const Json* links;
    size_t next;
  };
  auto linksOf = [&](const std::string& id) -> const Json* {
    auto it = index.find(id);
    // Missing records, non-objects and absent or non-array links give nullptr, which the loop
    // treats as a record with nothing to follow.
    if (it == index.end() || !it->second->is_object()) return nullptr;
    auto l = it->second->find("links");
    return l != it->second->end() && l->is_array() ? &*l : nullptr;
  };
  std::vector<Frame> stack;
  if (index.count(rootId)) {
    seen.insert(rootId);
    order.push_back(rootId);
    stack.push_back({linksOf(rootId), 0});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.links || f.next >= f.links->size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before the push below, because push_back can reallocate the stack and leave
    // f dangling.
    const Json& link = (*f.links)[f.next++];
    if (!link.is_object()) continue;
    auto to = link.find("to");
    if (to == link.end() || !to->is_string()) continue;
    std::string target = to->get<std::string>();
    if (!index.count(target) || !seen.insert(target).second) continue;
    order.push_back(target);
    stack.push_back({linksOf(target), 0});
  }
  for (auto& [id, record] : metadata.items())
    if (!seen.count(id)) order.push_back(id);
  return order;
}

}  // namespace vantor::package
