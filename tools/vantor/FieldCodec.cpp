/*
 * Converts an item's field values between a readable JSON form and a flat stored form: attributes
 * under path-like keys plus a list of links. Both directions are driven by field definitions
 * expanded with the catalogue's field sets. Encoder walks the definitions over the given values,
 * writes each attribute once in definition order, turns references into ids through the context,
 * and collects errors and warnings instead of stopping. Decoder indexes the stored attributes and
 * link usages, then rebuilds the readable form by probing keys in the shapes the encoder writes,
 * marking everything it consumes. Whatever stays unconsumed is returned apart, and default ids are
 * left out so a round trip reproduces the input.
 */
#include "FieldCodec.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vantor::authoring {
namespace {

// Builds indexed keys. For example, idx("Tree[0]", 2) is "Tree[0][2]", the key of the third child
// of the first block.
std::string idx(const std::string& prefix, size_t i) {
  return prefix + "[" + std::to_string(i) + "]";
}

// The key of a field under a block prefix; top-level fields have no prefix.
std::string fieldKey(const std::string& prefix, const std::string& name) {
  // For example, fieldKey("Items[1]", "Name") is "Items[1]->Name".
  return prefix.empty() ? name : prefix + "->" + name;
}

// Child block and node types are matched by "typeName" among the definition's "childTypes". A
// missing or non-array list finds none, and the first match wins.
const Json* findChildType(const Json& def, const std::string& typeName) {
  auto types = def.find("childTypes");
  if (types == def.end() || !types->is_array()) return nullptr;
  for (const Json& t : *types)
    if (t.is_object() && t.value("typeName", "") == typeName) return &t;
  return nullptr;
}

const Json& fieldsOf(const Json& def) {
  static const Json empty = Json::array();
  auto it = def.find("fields");
  return it != def.end() && it->is_array() ? *it : empty;
}

// Appends a member to a JSON object in constant time; the key must be new.
void appendMember(Json& object, const std::string& key, Json value) {
  // A non-object target is replaced by an empty object first, dropping whatever it held.
  if (!object.is_object()) object = Json::object();
  // Appending through the vector underneath skips the linear search for an
  // existing key that the object's own insertion does; callers know the key
  // is new.
  using Base = std::vector<std::pair<const std::string, Json>>;
  // The member lands at the end, so attributes keep the order of the put calls.
  static_cast<Base&>(object.get_ref<Json::object_t&>()).emplace_back(key, std::move(value));
}

std::string describe(const Json& v) {
  // Invalid UTF-8 is replaced rather than thrown on. Output longer than 60 characters is cut to 57
  // plus "...", exactly 60.
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

// ----------------------------------------------------------------- encoding

class Encoder {
 public:
  Encoder(EncodeContext& ctx, Json& attributes, Json& links)
      : ctx_(ctx), attributes_(attributes), links_(links) {}

  // Fields of the item (prefix empty) or of one block or list entry.
  void fields(const std::vector<const Json*>& defs, const Json& values, const std::string& prefix,
              const std::string& where, bool topLevel) {
    // A non-object gives one error, and nothing is written for this level.
    if (!values.is_object()) {
      error(where, "field values must be a JSON object, not " + describe(values));
      return;
    }
    std::unordered_map<std::string, const Json*> byName;
    // Separators name no field. If two definitions share a name, emplace keeps the first, which
    // only affects the unknown-name check.
    for (const Json* def : defs) {
      std::string kind = definitionKind(*def);
      if (kind == "Separator") continue;
      byName.emplace(definitionName(*def), def);
    }
    // Every given name is checked, so a misspelt field is reported while the rest still encode.
    for (auto& [name, value] : values.items()) {
      if (!byName.count(name)) error(where, "unknown field \"" + name + "\"");
    }
    // Output follows definition order, not the order of the values object. A definition with no
    // given value writes nothing.
    for (const Json* def : defs) {
      std::string kind = definitionKind(*def);
      std::string name = definitionName(*def);
      if (kind == "Separator" || name.empty()) continue;
      auto v = values.find(name);
      if (v == values.end()) continue;
      std::string key = fieldKey(prefix, name);
      std::string at = where.empty() ? name : where + " \"" + name + "\"";
      if (kind == "Attribute") {
        checkValue(*def, *v, at);
        put(key, *v);
      } else if (kind == "Link") {
        link(*v, key, at);
      } else if (kind == "List") {
        list(*def, *v, key, at);
      } else if (kind == "Tree" && topLevel) {
        tree(*def, *v, key, at, 0);
      } else if (kind == "NodeGraph" && topLevel) {
        graph(*def, *v, key, at);
      } else {
        error(at, "fields of kind \"" + kind + "\" cannot be given here");
      }
    }
  }

 private:
  void error(const std::string& where, const std::string& what) {
    ctx_.errors.push_back(where.empty() ? what : where + ": " + what);
  }
  void warn(const std::string& where, const std::string& what) {
    ctx_.warnings.push_back(where.empty() ? what : where + ": " + what);
  }

  void put(const std::string& key, const Json& value) {
    // A key produced twice is reported, and the first value is kept.
    if (!written_.insert(key).second) {
      error(key, "written twice");
      return;
    }
    appendMember(attributes_, key, value);
  }

  std::string idFor(const Json& given, const std::string& prefix, const std::string& where) {
    // An absent id takes the context's default for this prefix, or the empty text when no
    // defaultId is set.
    if (given.is_null()) return ctx_.defaultId ? ctx_.defaultId(prefix) : std::string();
    if (!given.is_string() || given.get<std::string>().empty()) {
      error(where, "an id must be a non-empty text");
      return {};
    }
    return given.get<std::string>();
  }

  void checkValue(const Json& def, const Json& v, const std::string& where) {
    // Null passes for every type. A mismatch only warns, and unknown datatypes are not checked.
    if (v.is_null()) return;
    std::string type = def.value("datatype", "");
    auto isVector = [&](std::initializer_list<const char*> keys) {
      if (!v.is_object()) return false;
      for (const char* k : keys)
        if (!v.contains(k) || !v[k].is_number()) return false;
      return true;
    };
    bool ok = true;
    const char* expected = "";
    if (type == "Boolean") ok = v.is_boolean(), expected = "true or false";
    else if (type == "Float" || type == "Integer") ok = v.is_number(), expected = "a number";
    else if (type == "String" || type == "Text" || type == "Formula")
      ok = v.is_string(), expected = "a text";
    else if (type == "Vector2d") ok = isVector({"x", "y"}), expected = "{\"x\", \"y\"}";
    else if (type == "Vector3d") ok = isVector({"x", "y", "z"}), expected = "{\"x\", \"y\", \"z\"}";
    else if (type == "Color") ok = isVector({"r", "g", "b"}), expected = "{\"r\", \"g\", \"b\", \"a\"}";
    else if (type == "Transform") ok = v.is_object(), expected = "{\"position\", \"rotation\", \"scale\"}";
    else if (type == "Tags" || type == "Layers" || type == "StringList" || type == "LayerMatrix")
      ok = v.is_array(), expected = "a list";
    else if (type == "Node") ok = v.is_string(), expected = "a block id";
    if (!ok) warn(where, std::string("expects ") + expected + ", got " + describe(v));
  }

  void link(const Json& v, const std::string& usage, const std::string& where) {
    if (v.is_null()) return;
    std::string ref;
    // Extra keys of an object reference are carried into the link beside "to" and "usage".
    Json extra = Json::object();
    if (v.is_string()) {
      ref = v.get<std::string>();
    } else if (v.is_object() && v.contains("path") && v["path"].is_string()) {
      ref = v["path"].get<std::string>();
      for (auto& [k, x] : v.items())
        if (k != "path") {
          // "to" and "usage" are set by this method. The error is recorded, and the remaining keys
          // are still processed.
          if (k == "to" || k == "usage") error(where, "a reference cannot set \"" + k + "\"");
          else extra[k] = x;
        }
    } else {
      error(where, "a reference must be a path text or {\"path\": ...}, not " + describe(v));
      return;
    }
    std::string problem;
    // Without a resolver the reference text itself becomes the target id. An empty result is an
    // error, and no link is added.
    std::string id = ctx_.resolve ? ctx_.resolve(ref, problem) : ref;
    if (id.empty()) {
      error(where, problem.empty() ? "cannot resolve \"" + ref + "\"" : problem);
      return;
    }
    Json l = Json::object();
    l["to"] = id;
    // The usage is the field key, e.g. "Items[0]->Target", which is what Decoder::takeLink looks
    // up.
    l["usage"] = usage;
    for (auto& [k, x] : extra.items()) l[k] = x;
    links_.push_back(std::move(l));
  }

  void list(const Json& def, const Json& v, const std::string& key, const std::string& where) {
    if (!v.is_array()) {
      error(where, "a list field takes a JSON array of entries");
      return;
    }
    std::vector<const Json*> entryDefs = expandFields(fieldsOf(def), *ctx_.fieldSets);
    for (size_t i = 0; i < v.size(); ++i) {
      std::string entry = idx(key, i);
      std::string at = where + " entry " + std::to_string(i);
      // A non-object entry is reported and skipped, but its index is still consumed.
      if (!v[i].is_object()) {
        error(at, "an entry must be a JSON object");
        continue;
      }
      Json values = v[i];
      Json given = values.contains("#id") ? values["#id"] : Json();
      values.erase("#id");
      // The id is written before the fields, e.g. "Items[0]#id" then "Items[0]->Name".
      put(entry + "#id", idFor(given, entry, at));
      fields(entryDefs, values, entry, at, false);
    }
  }

  void tree(const Json& def, const Json& v, const std::string& prefix, const std::string& where,
            int depth) {
    if (!v.is_array()) {
      error(where, "a tree field takes a JSON array of blocks");
      return;
    }
    // depth is 0 for the top-level blocks, so blocks nested kMaxTreeDepth levels below them are
    // reported and not written.
    if (depth >= kMaxTreeDepth) {
      error(where, "blocks nest deeper than " + std::to_string(kMaxTreeDepth) + " levels");
      return;
    }
    static const std::unordered_set<std::string> allowed = {"type", "id", "x", "y", "fields",
                                                            "scripts", "children"};
    for (size_t i = 0; i < v.size(); ++i) {
      std::string b = idx(prefix, i);
      const Json& entry = v[i];
      if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
        error(b, "a block must be a JSON object with a \"type\"");
        continue;
      }
      std::string type = entry["type"];
      std::string at = b + " (" + type + ")";
      // Unknown keys are reported, but the block is still encoded.
      for (auto& [k, x] : entry.items())
        if (!allowed.count(k)) error(at, "unknown key \"" + k + "\" (a block has type, id, x, y, fields, scripts, children)");
      const Json* childType = findChildType(def, type);
      if (!childType) {
        error(at, "unknown block type \"" + type + "\"");
        continue;
      }
      // The block's own keys come first, then its scripts, then its children under keys such as
      // "Tree[0][0]".
      block(*childType, type, v[i], b, at);
      if (entry.contains("scripts")) scripts(entry["scripts"], b, at);
      if (entry.contains("children")) tree(def, entry["children"], b, at, depth + 1);
    }
  }

  // Usage, type, id, position and fields of a tree block or graph node.
  void block(const Json& childType, const std::string& type, const Json& given,
             const std::string& b, const std::string& at) {
    // Every block records usage "Block". Decoder checks it to tell a block from other keys under
    // the same prefix.
    put(b + "#usage", "Block");
    put(b + "#type", type);
    put(b + "#id", idFor(given.contains("id") ? given["id"] : Json(), b, at));
    // A missing or non-numeric position is written as integer 0, which Decoder::head leaves out
    // again.
    put(b + "#posx", position(given, "x", at));
    put(b + "#posy", position(given, "y", at));
    fields(expandFields(fieldsOf(childType), *ctx_.fieldSets),
           given.contains("fields") ? given["fields"] : Json::object(), b, at, false);
  }

  Json position(const Json& block, const char* key, const std::string& where) {
    auto it = block.find(key);
    if (it == block.end()) return 0;
    if (!it->is_number()) {
      error(where, std::string("\"") + key + "\" must be a number");
      return 0;
    }
    return *it;
  }

  void scripts(const Json& v, const std::string& b, const std::string& where) {
    if (!v.is_array()) {
      error(where, "\"scripts\" must be a JSON array");
      return;
    }
    for (size_t k = 0; k < v.size(); ++k) {
      // For example "Tree[0]#scripts[1]". Its script reference becomes a link with usage
      // "Tree[0]#scripts[1]#item".
      std::string s = b + "#scripts[" + std::to_string(k) + "]";
      std::string at = where + " script " + std::to_string(k);
      const Json& a = v[k];
      if (!a.is_object() || !a.contains("script")) {
        error(at, "a script attachment must be a JSON object with a \"script\" reference");
        continue;
      }
      for (auto& [key, x] : a.items())
        if (key != "script" && key != "id" && key != "fields")
          error(at, "unknown key \"" + key + "\" (an attachment has script, id, fields)");
      put(s + "#usage", "Script");
      put(s + "#id", idFor(a.contains("id") ? a["id"] : Json(), s, at));
      link(a["script"], s + "#item", at);
      if (a.contains("fields")) {
        // Usage, id and link are already written when a non-object "fields" is reported, so the
        // attachment stays without fields.
        if (!a["fields"].is_object()) {
          error(at, "\"fields\" must be a JSON object");
          continue;
        }
        // Attachment fields are not checked against any definition. Each is stored under "->name"
        // as given.
        for (auto& [name, x] : a["fields"].items()) put(s + "->" + name, x);
      }
    }
  }

  void graph(const Json& def, const Json& v, const std::string& prefix, const std::string& where) {
    if (!v.is_object()) {
      error(where, "a node graph takes {\"nodes\": [...], \"connections\": [...]}");
      return;
    }
    for (auto& [k, x] : v.items())
      if (k != "nodes" && k != "connections") error(where, "unknown key \"" + k + "\"");
    // A missing "nodes" is treated as an empty list. A non-array one is reported and then treated
    // the same way.
    Json nodes = v.contains("nodes") ? v["nodes"] : Json::array();
    if (!nodes.is_array()) {
      error(where, "\"nodes\" must be a JSON array");
      nodes = Json::array();
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::string n = idx(prefix, i);
      const Json& node = nodes[i];
      if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) {
        error(n, "a node must be a JSON object with a \"type\"");
        continue;
      }
      std::string type = node["type"];
      std::string at = n + " (" + type + ")";
      for (auto& [k, x] : node.items())
        if (k != "type" && k != "id" && k != "x" && k != "y" && k != "fields")
          error(at, "unknown key \"" + k + "\" (a node has type, id, x, y, fields)");
      const Json* childType = findChildType(def, type);
      if (!childType) {
        error(at, "unknown node type \"" + type + "\"");
        continue;
      }
      block(*childType, type, node, n, at);
    }
    if (!v.contains("connections")) return;
    const Json& connections = v["connections"];
    if (!connections.is_array()) {
      error(where, "\"connections\" must be a JSON array");
      return;
    }
    for (size_t k = 0; k < connections.size(); ++k) {
      const Json& c = connections[k];
      std::string key = prefix + "#connection[" + std::to_string(k) + "]";
      // A connection needs all four ends as texts. A valid one is stored whole under
      // "Graph#connection[k]", along with any other keys it has.
      bool ok = c.is_object();
      for (const char* f : {"srcNode", "srcSlot", "destNode", "destSlot"})
        ok = ok && c.contains(f) && c[f].is_string();
      if (!ok) {
        error(key, "a connection is {\"srcNode\", \"srcSlot\", \"destNode\", \"destSlot\"}");
        continue;
      }
      put(key, c);
    }
  }

  EncodeContext& ctx_;
  Json& attributes_;
  Json& links_;
  std::unordered_set<std::string> written_;
};

// ----------------------------------------------------------------- decoding

class Decoder {
 public:
  // linkUsed_ gets one flag per link, non-objects included, so finish can return every link no
  // field consumed.
  Decoder(const Json& attributes, const Json& links, DecodeContext& ctx)
      : attributes_(attributes), links_(links), ctx_(ctx), linkUsed_(links.size(), false) {
    size_t pos = 0;
    if (attributes.is_object())
      for (auto& [key, value] : attributes.items()) {
        attr_.emplace(key, &value);
        // order_ records each key's stored position, which keeps script fields in their stored
        // order.
        order_.emplace(key, pos++);
        sorted_.push_back(key);
      }
    if (links.is_array())
      for (size_t i = 0; i < links.size(); ++i) {
        const Json& l = links[i];
        // Links without a text usage are indexed nowhere, so they always end up in unmatchedLinks.
        if (!l.is_object()) continue;
        auto u = l.find("usage");
        if (u == l.end() || !u->is_string()) continue;
        usages_[u->get<std::string>()].push_back(i);
        // Usages join the keys so exists() also finds prefixes that only links use.
        sorted_.push_back(u->get<std::string>());
      }
    // Sorting enables the lower_bound prefix searches in exists() and scripts().
    std::sort(sorted_.begin(), sorted_.end());
  }

  // Mirrors Encoder::fields: each definition probes its own key, and empty lists, trees and graphs
  // are left out of the result.
  Json fields(const std::vector<const Json*>& defs, const std::string& prefix, bool topLevel) {
    Json out = Json::object();
    for (const Json* def : defs) {
      std::string kind = definitionKind(*def);
      std::string name = definitionName(*def);
      if (name.empty() || kind == "Separator") continue;
      std::string key = fieldKey(prefix, name);
      if (kind == "Attribute") {
        if (const Json* v = take(key)) out[name] = *v;
      } else if (kind == "Link") {
        Json ref = takeLink(key);
        if (!ref.is_null()) out[name] = std::move(ref);
      } else if (kind == "List") {
        Json entries = list(*def, key);
        if (!entries.empty()) out[name] = std::move(entries);
      } else if (kind == "Tree" && topLevel) {
        Json blocks = tree(*def, key, 0);
        if (!blocks.empty()) out[name] = std::move(blocks);
      } else if (kind == "NodeGraph" && topLevel) {
        Json g = graph(*def, key);
        if (!g.empty()) out[name] = std::move(g);
      }
    }
    return out;
  }

  Decoded finish(Json fields) {
    Decoded d;
    d.fields = std::move(fields);
    if (attributes_.is_object())
      for (auto& [key, value] : attributes_.items())
        if (!used_.count(key)) d.unmatchedAttributes[key] = value;
    if (links_.is_array())
      for (size_t i = 0; i < links_.size(); ++i)
        if (!linkUsed_[i]) d.unmatchedLinks.push_back(links_[i]);
    return d;
  }

 private:
  const Json* peek(const std::string& key) const {
    auto it = attr_.find(key);
    // Returns null for a key already taken, so each attribute is consumed at most once.
    return it == attr_.end() || used_.count(key) ? nullptr : it->second;
  }
  const Json* take(const std::string& key) {
    const Json* v = peek(key);
    if (v) used_.insert(key);
    return v;
  }

  Json takeLink(const std::string& usage) {
    auto found = usages_.find(usage);
    if (found == usages_.end()) return Json();
    // Several links can share a usage. Each call consumes the first one not yet used.
    for (size_t index : found->second) {
      if (linkUsed_[index]) continue;
      linkUsed_[index] = true;
      const Json& l = links_[index];
      auto to = l.find("to");
      // A link without a text "to" is passed on as the empty id.
      std::string id = to != l.end() && to->is_string() ? to->get<std::string>() : std::string();
      std::string ref = ctx_.reference ? ctx_.reference(id) : id;
      bool plain = true;
      for (auto& [k, v] : l.items())
        if (k != "to" && k != "usage") plain = false;
      // A link holding only "to" and "usage" becomes a plain text reference. Any other key gives
      // {"path": ..., ...}, the object form Encoder::link accepts.
      if (plain) return ref;
      Json out = Json::object();
      out["path"] = ref;
      for (auto& [k, v] : l.items())
        if (k != "to" && k != "usage") out[k] = v;
      return out;
    }
    return Json();
  }

  // Some key or link usage continues `prefix` with "#", "-" or "[".
  bool exists(const std::string& prefix) const {
    // For "Items[1]" the probes are "Items[1]#", "Items[1]-" (matching "->" fields) and
    // "Items[1][" (child blocks). lower_bound finds the first text not below the probe, and the
    // compare checks that it starts with it.
    for (char c : {'#', '-', '['}) {
      std::string p = prefix + c;
      auto it = std::lower_bound(sorted_.begin(), sorted_.end(), p);
      if (it != sorted_.end() && it->compare(0, p.size(), p) == 0) return true;
    }
    return false;
  }

  void putId(Json& out, const char* key, const Json* id, const std::string& prefix) {
    if (!id) return;
    // An id equal to the default the encoder would generate is omitted, so decoding and encoding
    // again give the same id.
    if (id->is_string() && ctx_.defaultId && id->get<std::string>() == ctx_.defaultId(prefix))
      return;
    out[key] = *id;
  }

  void problem(const std::string& where, const std::string& what) {
    ctx_.problems.push_back(where + ": " + what);
  }

  Json list(const Json& def, const std::string& key) {
    Json entries = Json::array();
    std::vector<const Json*> defs = expandFields(fieldsOf(def), *ctx_.fieldSets);
    // Entries are read from index 0 until an index has no key at all, so the list ends at the
    // first missing index.
    for (size_t i = 0;; ++i) {
      std::string e = idx(key, i);
      if (!exists(e)) break;
      Json entry = Json::object();
      putId(entry, "#id", take(e + "#id"), e);
      Json values = fields(defs, e, false);
      for (auto& [k, v] : values.items()) entry[k] = v;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  Json tree(const Json& def, const std::string& prefix, int depth) {
    Json blocks = Json::array();
    if (depth >= kMaxTreeDepth) {
      // Deeper blocks are only reported when some exist. Their keys stay untaken and go to
      // unmatchedAttributes.
      if (exists(idx(prefix, 0)))
        problem(prefix, "blocks nest deeper than " + std::to_string(kMaxTreeDepth) + " levels");
      return blocks;
    }
    for (size_t i = 0;; ++i) {
      std::string b = idx(prefix, i);
      const Json* usage = peek(b + "#usage");
      // With a usage, the sequence continues only if it is "Block". Without one, any key under the
      // prefix counts as a block.
      if (usage ? *usage != "Block" : !exists(b)) break;
      const Json* type = peek(b + "#type");
      std::string typeName = type && type->is_string() ? type->get<std::string>() : std::string();
      const Json* childType = findChildType(def, typeName);
      // The skipped block's keys stay untaken, and its children are not visited, so all of them
      // come back as unmatched attributes.
      if (!childType) {
        // The engine skips such a block with everything below it.
        problem(b, type ? "block type " + describe(*type) + " is not in the catalogue"
                        : "block without a type");
        continue;
      }
      Json block = head(*childType, typeName, b);
      Json s = scripts(b);
      if (!s.empty()) block["scripts"] = std::move(s);
      Json children = tree(def, b, depth + 1);
      if (!children.empty()) block["children"] = std::move(children);
      blocks.push_back(std::move(block));
    }
    return blocks;
  }

  // Type, id, position and fields of a tree block or graph node; an integer
  // position 0 is left out.
  Json head(const Json& childType, const std::string& typeName, const std::string& b) {
    // The caller only peeked at usage and type, and taking them here marks them consumed.
    take(b + "#usage");
    take(b + "#type");
    Json out = Json::object();
    out["type"] = typeName;
    putId(out, "id", take(b + "#id"), b);
    for (const char* axis : {"x", "y"}) {
      const Json* p = take(b + "#pos" + axis);
      // Integer 0 is the encoder's default and is dropped, while 0.0 is kept because it is a
      // float. So posx 0 vanishes, but 0.0 and 12 stay.
      if (p && !(p->is_number() && p->get<double>() == 0 && !p->is_number_float()))
        out[axis] = *p;
    }
    out["fields"] = fields(expandFields(fieldsOf(childType), *ctx_.fieldSets), b, false);
    return out;
  }

  Json scripts(const std::string& b) {
    Json out = Json::array();
    for (size_t k = 0;; ++k) {
      std::string s = b + "#scripts[" + std::to_string(k) + "]";
      const Json* usage = peek(s + "#usage");
      if (!usage || *usage != "Script") break;
      take(s + "#usage");
      Json a = Json::object();
      Json script = takeLink(s + "#item");
      a["script"] = script;
      putId(a, "id", take(s + "#id"), s);
      // Script fields in their stored order.
      std::string fieldPrefix = s + "->";
      std::vector<std::pair<size_t, std::string>> keys;
      // Finds every key starting with the "->" prefix. Link usages have no entry in order_ and are
      // skipped.
      for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), fieldPrefix);
           it != sorted_.end() && it->compare(0, fieldPrefix.size(), fieldPrefix) == 0; ++it) {
        auto o = order_.find(*it);
        if (o != order_.end() && !used_.count(*it)) keys.emplace_back(o->second, *it);
      }
      std::sort(keys.begin(), keys.end());
      // A text appears twice in sorted_ when a link usage equals an attribute key. Both copies
      // give the same pair, which unique removes.
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      if (!keys.empty()) {
        Json f = Json::object();
        // Field names are the keys with the prefix cut off, e.g. "Tree[0]#scripts[1]->Speed" gives
        // "Speed".
        for (auto& [pos, key] : keys) f[key.substr(fieldPrefix.size())] = *take(key);
        a["fields"] = std::move(f);
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  Json graph(const Json& def, const std::string& prefix) {
    Json nodes = Json::array();
    for (size_t i = 0;; ++i) {
      std::string n = idx(prefix, i);
      const Json* usage = peek(n + "#usage");
      if (usage ? *usage != "Block" : !exists(n)) break;
      const Json* type = peek(n + "#type");
      std::string typeName = type && type->is_string() ? type->get<std::string>() : std::string();
      const Json* childType = findChildType(def, typeName);
      if (!childType) {
        problem(n, type ? "node type " + describe(*type) + " is not in the catalogue"
                        : "node without a type");
        continue;
      }
      nodes.push_back(head(*childType, typeName, n));
    }
    Json connections = Json::array();
    // Connections are read from index 0 until the first missing one.
    for (size_t k = 0;; ++k) {
      const Json* c = take(prefix + "#connection[" + std::to_string(k) + "]");
      if (!c) break;
      connections.push_back(*c);
    }
    Json out = Json::object();
    if (!nodes.empty()) out["nodes"] = std::move(nodes);
    if (!connections.empty()) out["connections"] = std::move(connections);
    return out;
  }

  const Json& attributes_;
  const Json& links_;
  DecodeContext& ctx_;
  std::unordered_map<std::string, const Json*> attr_;
  std::unordered_map<std::string, size_t> order_;
  std::unordered_map<std::string, std::vector<size_t>> usages_;
  std::vector<std::string> sorted_;  // attribute keys and link usages
  std::unordered_set<std::string> used_;
  std::vector<bool> linkUsed_;
};

}  // namespace

void encodeFields(const Json& defs, const Json& values, EncodeContext& ctx, Json& attributes,
                  Json& links) {
  // An absent field-set list is replaced by a static empty array, and ctx.fieldSets keeps pointing
  // at it after the call.
  static const Json noSets = Json::array();
  if (!ctx.fieldSets) ctx.fieldSets = &noSets;
  Encoder e(ctx, attributes, links);
  e.fields(expandFields(defs, *ctx.fieldSets), values, "", "", true);
}

Decoded decodeFields(const Json& defs, const Json& attributes, const Json& links,
                     DecodeContext& ctx) {
  static const Json noSets = Json::array();
  if (!ctx.fieldSets) ctx.fieldSets = &noSets;
  Decoder d(attributes, links, ctx);
  // Top-level pass with the empty prefix, the only level where trees and graphs are read.
  Json fields = d.fields(expandFields(defs, *ctx.fieldSets), "", true);
  return d.finish(std::move(fields));
}

}  // namespace vantor::authoring
