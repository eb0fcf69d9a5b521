/*
 * Loads the item type catalogue, a JSON array of named entries, into a map by name. Each entry's
 * "inherits" chain is resolved into flat fields and fieldSets lists with the base type's items
 * first. Type::entry points into entries_, which therefore has to live as long as the map. builtIn
 * parses text embedded between two symbols once, and expandFields replaces "FieldSet" definitions
 * with the fields of the set of that name.
 */
#include "Catalogue.h"

#include <set>

extern "C" const char vantor_catalogue_data[];
extern "C" const char vantor_catalogue_end[];

namespace vantor::authoring {

using package::PackageError;

namespace {

// Scans the array in order and returns the first object whose name matches.
const Json* findSet(const Json& fieldSets, const std::string& name) {
  if (!fieldSets.is_array()) return nullptr;
  for (const Json& set : fieldSets)
    if (set.is_object() && set.value("name", "") == name) return &set;
  return nullptr;
}

// Appends definitions to out in order, replacing each FieldSet entry in place with its set's
// fields, and drops non-object definitions. At depth 8 a further set counts as missing, so a set
// that names itself stops after eight expansions and its name goes to missing.
void expandInto(const Json& defs, const Json& fieldSets, std::vector<const Json*>& out,
                std::vector<std::string>* missing, int depth) {
  if (!defs.is_array()) return;
  for (const Json& def : defs) {
    if (!def.is_object()) continue;
    if (definitionKind(def) == "FieldSet") {
      std::string name = def.value("name", "");
      const Json* set = findSet(fieldSets, name);
      // Sets do not nest in practice; the depth limit stops a set that
      // names itself.
      if (set && depth < 8) {
        auto fields = set->find("fields");
        if (fields != set->end()) expandInto(*fields, fieldSets, out, missing, depth + 1);
      } else if (missing) {
        missing->push_back(name);
      }
      continue;
    }
    out.push_back(&def);
  }
}

}  // namespace

std::string definitionKind(const Json& def) {
  auto it = def.find("type");
  return it != def.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string definitionName(const Json& def) {
  const char* key = definitionKind(def) == "Link" ? "usageAs" : "name";
  auto it = def.find(key);
  return it != def.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<const Json*> expandFields(const Json& defs, const Json& fieldSets,
                                      std::vector<std::string>* missing) {
  std::vector<const Json*> out;
  expandInto(defs, fieldSets, out, missing, 0);
  return out;
}

Catalogue Catalogue::fromText(std::string_view text, const std::string& origin) {
  Catalogue c;
  try {
    c.entries_ = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw PackageError(origin + ": not valid JSON: " + e.what());
  }
  if (!c.entries_.is_array()) throw PackageError(origin + ": the catalogue must be a JSON array");
  for (const Json& entry : c.entries_) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
      throw PackageError(origin + ": every entry needs a \"name\"");
    std::string name = entry["name"];
    if (c.types_.count(name)) throw PackageError(origin + ": type \"" + name + "\" appears twice");
    Type t;
    t.entry = &entry;
    c.types_.emplace(name, std::move(t));
  }
  // Resolve inheritance: the base type's fields and sets come first.
  for (auto& [name, type] : c.types_) {
    std::vector<const Json*> chain;
    std::set<std::string> seen;
    // Follows "inherits" upward; seen holds each base already visited, so a cycle throws when a
    // base repeats. A type naming itself throws on its second visit.
    for (const Json* e = type.entry; e;) {
      chain.push_back(e);
      std::string base = e->value("inherits", "");
      if (base.empty()) break;
      if (!seen.insert(base).second)
        throw PackageError(origin + ": type \"" + name + "\" inherits from itself");
      auto it = c.types_.find(base);
      if (it == c.types_.end())
        throw PackageError(origin + ": type \"" + name + "\" inherits from unknown \"" + base + "\"");
      e = it->second.entry;
    }
    // Walks the chain from the top base down: for C inherits B inherits A, fields come from A,
    // then B, then C. Lists are appended, not merged, so a name defined at two levels appears
    // twice.
    for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
      for (const char* key : {"fields", "fieldSets"}) {
        auto list = (*e)->find(key);
        if (list == (*e)->end()) continue;
        if (!list->is_array())
          throw PackageError(origin + ": \"" + key + "\" of \"" + name + "\" is not an array");
        Json& target = std::string(key) == "fields" ? type.fields : type.fieldSets;
        for (const Json& v : *list) target.push_back(v);
      }
    }
  }
  return c;
}

Catalogue Catalogue::fromFile(const std::string& path) {
  std::vector<uint8_t> bytes = package::readFile(path);
  return fromText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

const Catalogue& Catalogue::builtIn() {
  // A function-local static is parsed only once, on the first call; a parse error throws from that
  // call.
  static const Catalogue c = fromText(
      std::string_view(vantor_catalogue_data, size_t(vantor_catalogue_end - vantor_catalogue_data)),
      "built-in catalogue");
  return c;
}

// Looking up by string_view needs no temporary std::string because the map uses std::less<>.
const Catalogue::Type* Catalogue::find(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : &it->second;
}

}  // namespace vantor::authoring
