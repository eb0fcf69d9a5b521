// Field values of an item in two forms: the readable form of project folders
// (blocks as nested objects, references as paths) and the stored form of
// package records (`attributes` under path-like keys and `links`).
//
// Keys: "Field", "List[i]->Field", "List[i]#id", "Tree[i]#usage" / "#type" /
// "#id" / "#posx" / "#posy", "Tree[i]->Field", "Tree[i][j]..." for child
// blocks, "Tree[i]#scripts[k]#usage" / "#id" / "->Name" and the link usage
// "Tree[i]#scripts[k]#item", "Graph[i]..." and "Graph#connection[k]".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Catalogue.h"

namespace vantor::authoring {

struct EncodeContext {
  const Json* fieldSets = nullptr;
  // Turns a reference (the text of a link value) into the target's id; on
  // failure returns the empty text and sets `error`.
  std::function<std::string(const std::string& ref, std::string& error)> resolve;
  // The id a block, list entry, graph node or script attachment gets when the
  // folder gives none, from its key prefix.
  std::function<std::string(const std::string& prefix)> defaultId;
  std::vector<std::string> errors;    // "where: what"
  std::vector<std::string> warnings;  // "where: what"
};

// Writes `values` (an item's readable "fields" object) as attributes and
// links, in the order of the definitions.
void encodeFields(const Json& defs, const Json& values, EncodeContext& ctx, Json& attributes,
                  Json& links);

struct DecodeContext {
  const Json* fieldSets = nullptr;
  // The readable reference for a link target id.
  std::function<std::string(const std::string& id)> reference;
  // As for encoding; ids equal to the default are left out. May be empty.
  std::function<std::string(const std::string& prefix)> defaultId;
  std::vector<std::string> problems;  // "where: what"
};

struct Decoded {
  Json fields = Json::object();
  Json unmatchedAttributes = Json::object();  // keys no definition reads
  Json unmatchedLinks = Json::array();        // links no definition reads
};

// Reads attributes and links the way the engine does, into the readable
// form; whatever the definitions do not account for is returned apart.
Decoded decodeFields(const Json& defs, const Json& attributes, const Json& links,
                     DecodeContext& ctx);

// Blocks nest at most this deep; deeper blocks are reported, not read.
inline constexpr int kMaxTreeDepth = 200;

}  // namespace vantor::authoring
