// The item type catalogue: for every item type its field definitions and
// field sets. The same data file (store/catalogue/datatypes.json) is read by
// the engine; the tool carries a copy built in.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"

namespace vantor::authoring {

using package::Json;

class Catalogue {
 public:
  struct Type {
    const Json* entry = nullptr;  // the catalogue entry as stored
    Json fields = Json::array();     // base type's fields first
    Json fieldSets = Json::array();  // base type's field sets first
  };

  Catalogue(Catalogue&&) = default;
  Catalogue& operator=(Catalogue&&) = default;
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The copy built into the tool.
  static const Catalogue& builtIn();
  // Parses a catalogue file; throws package::PackageError naming the problem.
  static Catalogue fromText(std::string_view text, const std::string& origin);
  static Catalogue fromFile(const std::string& path);

  // The type of that name with inheritance resolved, or none.
  const Type* find(std::string_view name) const;
  const Json& entries() const { return entries_; }

 private:
  Catalogue() = default;
  Json entries_ = Json::array();
  std::map<std::string, Type, std::less<>> types_;
};

// The definitions of a list with its "FieldSet" entries replaced by the
// fields of the field set of that name. Sets that do not exist are left out
// and their names appended to `missing` when given.
std::vector<const Json*> expandFields(const Json& defs, const Json& fieldSets,
                                      std::vector<std::string>* missing = nullptr);

// The name a definition is addressed by: `usageAs` of a Link, else `name`.
std::string definitionName(const Json& def);
std::string definitionKind(const Json& def);

}  // namespace vantor::authoring
