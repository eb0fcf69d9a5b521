/*
 * Encodes one Lua value into MessagePack bytes and decodes such bytes back into a Lua value, as
 * the pack and unpack functions of one module table. Packing walks the value recursively through
 * packValue and packTable and appends into a single growable Out buffer, which luaopen_vm_msgpack
 * makes upvalue 1 of both functions. l_pack resets the buffer's length, stores the running state
 * in outState for the byte helpers, and copies the finished bytes into a Lua string. Unpacking
 * reads through a Cursor over the argument string and pushes each decoded value on the Lua stack,
 * raising errors on short or trailing bytes. Both directions raise a Lua error past kMaxDepth
 * levels of nesting.
 */
#include "MsgPack.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lua.hpp"

namespace vantor::vm {
namespace {

// Limit on nesting, checked on entry to packTable, unpackArray and unpackMap; each nested table
// adds one to depth, so a table that contains itself raises an error instead of recursing without
// end.
constexpr int kMaxDepth = 200;

// Output bytes of pack(). One per module, kept as an upvalue and reused; a
// full userdata so that its memory is freed with the state.
struct Out {
  // Heap block from realloc; null until the first write, and again after l_pack drops a large
  // block.
  char* data = nullptr;
  // Bytes written by the current pack call; l_pack resets it to 0 before packing.
  size_t len = 0;
  // Allocated size of data; len never exceeds it.
  size_t cap = 0;
};

// __gc metamethod of the Out userdata: frees the byte block when the state collects the buffer,
// and zeroes the fields so the struct is empty again.
int outGc(lua_State* L) {
  auto* o = static_cast<Out*>(lua_touserdata(L, 1));
  std::free(o->data);
  o->data = nullptr;
  o->cap = o->len = 0;
  return 0;
}

// Comparing n with cap - len avoids computing len + n before growing. Growth doubles from the
// current capacity, or from 256 when empty, until want fits; e.g. len 250, cap 256, n 20 gives
// want 270 and cap 512. On failure luaL_error leaves, and the old block stays owned by o, so __gc
// can still free it.
void addBytes(lua_State* L, Out* o, const char* s, size_t n) {
  if (n > o->cap - o->len) {
    size_t want = o->len + n;
    size_t cap = o->cap ? o->cap : 256;
    while (cap < want) cap *= 2;
    auto* p = static_cast<char*>(std::realloc(o->data, cap));
    if (!p) luaL_error(L, "not enough memory");
    o->data = p;
    o->cap = cap;
  }
  std::memcpy(o->data + o->len, s, n);
  o->len += n;
}

lua_State* outState = nullptr;  // set by l_pack for the helpers below

// Takes the state from outState, so it only works during an l_pack call.
void addByte(Out* b, uint8_t v) {
  char c = static_cast<char>(v);
  addBytes(outState, b, &c, 1);
}

// Writes the tag, then the low `bytes` bytes of v, most significant first, as MessagePack
// requires; e.g. tag 0xcd, v 0x1234 and bytes 2 give cd 12 34.
void putHead(Out* b, uint8_t tag, uint64_t v, int bytes) {
  char out[9];
  out[0] = static_cast<char>(tag);
  for (int i = 0; i < bytes; i++) out[1 + i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
  addBytes(outState, b, out, static_cast<size_t>(bytes) + 1);
}

// Picks the smallest MessagePack form. Non-negative values use positive fixint up to 127, then
// uint8, 16, 32 or 64. Negative values use negative fixint down to -32, then int8, 16, 32 or 64.
void packInteger(Out* b, lua_Integer n) {
  if (n >= 0) {
    auto u = static_cast<uint64_t>(n);
    if (u <= 0x7f) addByte(b, static_cast<uint8_t>(u));
    else if (u <= 0xff) putHead(b, 0xcc, u, 1);
    else if (u <= 0xffff) putHead(b, 0xcd, u, 2);
    else if (u <= 0xffffffffu) putHead(b, 0xce, u, 4);
    else putHead(b, 0xcf, u, 8);
  } else {
    // The two's-complement pattern: putHead keeps only its low bytes, which for a value in the
    // chosen range is its signed encoding; e.g. -200 takes int16 and gives d1 ff 38.
    auto u = static_cast<uint64_t>(n);
    // Negative fixint stores 0x100 + n in one byte: -1 becomes 0xff and -32 becomes 0xe0.
    if (n >= -0x20) addByte(b, static_cast<uint8_t>(0x100 + n));
    else if (n >= -0x80) putHead(b, 0xd0, u, 1);
    else if (n >= -0x8000) putHead(b, 0xd1, u, 2);
    else if (n >= -0x80000000LL) putHead(b, 0xd2, u, 4);
    else putHead(b, 0xd3, u, 8);
  }
}

// Header for an array or map count. Counts up to 15 add n to the fix tag, counts up to 65535 use
// tag16, and larger counts use tag16 + 1 as the 32-bit form (0xdc/0xdd for arrays, 0xde/0xdf for
// maps). E.g. a map of 20 entries gives de 00 14.
void packCount(Out* b, uint8_t fix, uint8_t tag16, lua_Integer n) {
  if (n <= 0x0f) addByte(b, static_cast<uint8_t>(fix + n));
  else if (n <= 0xffff) putHead(b, tag16, static_cast<uint64_t>(n), 2);
  else putHead(b, static_cast<uint8_t>(tag16 + 1), static_cast<uint64_t>(n), 4);
}

// The value to pack is at the top of L's stack; b's own slot lies below it.
void packValue(lua_State* L, Out* b, int depth);

// One lua_next pass decides the form: array only if every key is a positive number and the largest
// key equals the key count. {10, 20} packs as 92 0a 14. {[1]=1, [3]=3} has max 3 but n 2, so it
// packs as a map.
void packTable(lua_State* L, Out* b, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "pack: tables nested too deeply (or a cycle)");
  // Room for the iteration key and value plus the key copy made while packing map entries.
  luaL_checkstack(L, 4, "pack: tables nested too deeply");
  int t = lua_gettop(L);
  bool isMap = false;
  lua_Integer n = 0;
  lua_Number max = 0;
  lua_pushnil(L);
  while (lua_next(L, t)) {
    // Drops the value so the key is on top, both for the type test and for the next lua_next.
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > 0) {
      lua_Number k = lua_tonumber(L, -1);
      if (k > max) max = k;
    } else {
      isMap = true;
    }
    n++;
  }
  // An empty table has max 0 and n 0, so it packs as an empty array, 0x90.
  if (max != static_cast<lua_Number>(n)) isMap = true;
  if (isMap) {
    // Map entries go out in lua_next order, so the byte order of keys follows Lua's traversal
    // order.
    packCount(b, 0x80, 0xde, n);
    lua_pushnil(L);
    while (lua_next(L, t)) {
      lua_pushvalue(L, -2);        // key, value, key
      packValue(L, b, depth + 1);  // pops the key copy
      packValue(L, b, depth + 1);  // pops the value, leaves the key for next
    }
  } else {
    packCount(b, 0x90, 0xdc, n);
    // Elements are read raw, from 1 to n, so metamethods are not consulted.
    for (lua_Integer i = 1; i <= n; i++) {
      lua_rawgeti(L, t, i);
      packValue(L, b, depth + 1);
    }
  }
}

// Encodes the value on top of the stack and then pops it, so every call returns the stack to the
// height it had before that value was pushed.
void packValue(lua_State* L, Out* b, int depth) {
  switch (lua_type(L, -1)) {
    case LUA_TNIL:
      addByte(b, 0xc0);
      break;
    case LUA_TBOOLEAN:
      addByte(b, lua_toboolean(L, -1) ? 0xc3 : 0xc2);
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1)) {
        packInteger(b, lua_tointeger(L, -1));
      } else {
        // Every non-integer number is written as a 64-bit double, cb plus 8 bytes, never as a
        // 32-bit float.
        double d = static_cast<double>(lua_tonumber(L, -1));
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        putHead(b, 0xcb, bits, 8);
      }
      break;
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      // fixstr holds up to 31 bytes. No str8 form is produced, so strings of 32 to 65535 bytes use
      // str16.
      if (len <= 0x1f) addByte(b, static_cast<uint8_t>(0xa0 + len));
      else if (len <= 0xffff) putHead(b, 0xda, len, 2);
      else if (len <= 0xffffffffu) putHead(b, 0xdb, len, 4);
      else luaL_error(L, "overflow in pack 'string_compat'");
      addBytes(L, b, s, len);
      break;
    }
    case LUA_TTABLE:
      packTable(L, b, depth);
      break;
    default:
      luaL_error(L, "pack '%s' is unimplemented", luaL_typename(L, -1));
  }
  // packTable returns with its table back on top, because the final lua_next pops the key; so this
  // pop also covers tables.
  lua_pop(L, 1);
}

int l_pack(lua_State* L) {
  luaL_checkany(L, 1);
  // Drops extra arguments, so the copy pushed below sits at index 2, directly above the value.
  lua_settop(L, 1);
  auto* out = static_cast<Out*>(lua_touserdata(L, lua_upvalueindex(1)));
  // The shared buffer is reused from the start on every call.
  out->len = 0;
  outState = L;
  lua_pushvalue(L, 1);
  packValue(L, out, 0);
  // data is still null if no block has ever been allocated, so an empty literal is passed instead.
  lua_pushlstring(L, out->data ? out->data : "", out->len);
  // The string above already holds a copy, so the block can be freed here; the next call then
  // starts again from 256 bytes.
  if (out->cap > (size_t(1) << 20)) {  // do not keep a huge buffer
    std::free(out->data);
    *out = Out{};
  }
  return 1;
}

// Read position p and one-past-end of the bytes being unpacked; each reader compares end - p with
// its need before reading.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
};

// Reads `bytes` bytes as an unsigned big-endian value and advances p; e.g. 01 02 with bytes 2
// gives 258. Short input raises "missing bytes".
uint64_t takeBE(lua_State* L, Cursor& c, int bytes) {
  if (c.end - c.p < bytes) luaL_error(L, "missing bytes");
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | c.p[i];
  c.p += bytes;
  return v;
}

void unpackValue(lua_State* L, Cursor& c, int depth);

// Serves both the str and bin forms, so binary data also comes back as a Lua string.
void unpackStr(lua_State* L, Cursor& c, uint64_t n) {
  if (static_cast<uint64_t>(c.end - c.p) < n) luaL_error(L, "missing bytes");
  lua_pushlstring(L, reinterpret_cast<const char*>(c.p), static_cast<size_t>(n));
  c.p += n;
}

// Each decoded element is popped into slots 1..n by rawseti, leaving only the new table on the
// stack.
void unpackArray(lua_State* L, Cursor& c, uint64_t n, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "unpack: data nested too deeply");
  luaL_checkstack(L, 3, "unpack: data nested too deeply");
  // Every element takes at least one byte: a count beyond the data is short.
  if (n > static_cast<uint64_t>(c.end - c.p)) luaL_error(L, "missing bytes");
  lua_createtable(L, static_cast<int>(n), 0);
  for (uint64_t i = 1; i <= n; i++) {
    unpackValue(L, c, depth + 1);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i));
  }
}

void unpackMap(lua_State* L, Cursor& c, uint64_t n, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "unpack: data nested too deeply");
  luaL_checkstack(L, 4, "unpack: data nested too deeply");
  // Each entry needs at least a key byte and a value byte, so a count above half the remaining
  // bytes cannot fit.
  if (n > static_cast<uint64_t>(c.end - c.p) / 2) luaL_error(L, "missing bytes");
  lua_createtable(L, 0, static_cast<int>(n));
  for (uint64_t i = 0; i < n; i++) {
    unpackValue(L, c, depth + 1);
    unpackValue(L, c, depth + 1);
    // A Lua table cannot hold a nil or NaN key, so such entries are still decoded, which consumes
    // their bytes, and then dropped.
    bool badKey = lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && !lua_isinteger(L, -2) &&
                                       std::isnan(static_cast<double>(lua_tonumber(L, -2))));
    if (badKey) lua_pop(L, 2);
    else lua_rawset(L, -3);
  }
}

// Reads the type byte and skips n data bytes, pushing nil in place of the ext value.
void unpackExt(lua_State* L, Cursor& c, uint64_t n) {
  takeBE(L, c, 1);  // tag
  if (static_cast<uint64_t>(c.end - c.p) < n) luaL_error(L, "missing bytes");
  c.p += n;
  lua_pushnil(L);
}

// Reads one tag byte. Single-byte ranges are tested first: positive fixint, fixmap, fixarray,
// fixstr and negative fixint. The switch handles the tags from 0xc0 to 0xdf, whose lengths or
// values follow the tag.
void unpackValue(lua_State* L, Cursor& c, int depth) {
  if (c.p >= c.end) luaL_error(L, "missing bytes");
  uint8_t v = *c.p++;
  if (v < 0x80) { lua_pushinteger(L, v); return; }
  if (v < 0x90) { unpackMap(L, c, v & 0x0f, depth); return; }
  if (v < 0xa0) { unpackArray(L, c, v & 0x0f, depth); return; }
  if (v < 0xc0) { unpackStr(L, c, v & 0x1f); return; }
  // Negative fixint: tags 0xe0..0xff give -32..-1.
  if (v > 0xdf) { lua_pushinteger(L, static_cast<lua_Integer>(v) - 0x100); return; }
  switch (v) {
    case 0xc0: lua_pushnil(L); return;
    case 0xc2: lua_pushboolean(L, 0); return;
    case 0xc3: lua_pushboolean(L, 1); return;
    // bin and str forms share each length width: 1, 2 or 4 length bytes.
    case 0xc4: case 0xd9: unpackStr(L, c, takeBE(L, c, 1)); return;
    case 0xc5: case 0xda: unpackStr(L, c, takeBE(L, c, 2)); return;
    case 0xc6: case 0xdb: unpackStr(L, c, takeBE(L, c, 4)); return;
    case 0xc7: unpackExt(L, c, takeBE(L, c, 1)); return;
    case 0xc8: unpackExt(L, c, takeBE(L, c, 2)); return;
    case 0xc9: unpackExt(L, c, takeBE(L, c, 4)); return;
    // A 32-bit float is widened to a Lua number.
    case 0xca: {
      auto bits = static_cast<uint32_t>(takeBE(L, c, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      lua_pushnumber(L, static_cast<lua_Number>(f));
      return;
    }
    case 0xcb: {
      uint64_t bits = takeBE(L, c, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      lua_pushnumber(L, static_cast<lua_Number>(d));
      return;
    }
    case 0xcc: lua_pushinteger(L, static_cast<lua_Integer>(takeBE(L, c, 1))); return;
    case 0xcd: lua_pushinteger(L, static_cast<lua_Integer>(takeBE(L, c, 2))); return;
    case 0xce: lua_pushinteger(L, static_cast<lua_Integer>(takeBE(L, c, 4))); return;
    case 0xcf: lua_pushinteger(L, static_cast<lua_Integer>(takeBE(L, c, 8))); return;
    // The cast to the signed width restores the sign; e.g. d0 ff gives -1.
    case 0xd0: lua_pushinteger(L, static_cast<int8_t>(takeBE(L, c, 1))); return;
    case 0xd1: lua_pushinteger(L, static_cast<int16_t>(takeBE(L, c, 2))); return;
    case 0xd2: lua_pushinteger(L, static_cast<int32_t>(takeBE(L, c, 4))); return;
    case 0xd3: lua_pushinteger(L, static_cast<lua_Integer>(takeBE(L, c, 8))); return;
    // fixext forms have fixed data sizes of 1, 2, 4, 8 or 16 bytes.
    case 0xd4: unpackExt(L, c, 1); return;
    case 0xd5: unpackExt(L, c, 2); return;
    case 0xd6: unpackExt(L, c, 4); return;
    case 0xd7: unpackExt(L, c, 8); return;
    case 0xd8: unpackExt(L, c, 16); return;
    case 0xdc: unpackArray(L, c, takeBE(L, c, 2), depth); return;
    case 0xdd: unpackArray(L, c, takeBE(L, c, 4), depth); return;
    case 0xde: unpackMap(L, c, takeBE(L, c, 2), depth); return;
    case 0xdf: unpackMap(L, c, takeBE(L, c, 4), depth); return;
    // The only tag left is 0xc1, which MessagePack never uses.
    default: luaL_error(L, "unpack '%#x' is unimplemented", static_cast<unsigned>(v));
  }
}

// Decodes exactly one value from argument 1. Trailing bytes raise "extra bytes", and an empty
// string raises "missing bytes".
int l_unpack(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  Cursor c{reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + len};
  unpackValue(L, c, 0);
  if (c.p < c.end) return luaL_error(L, "extra bytes");
  return 1;
}

}  // namespace

// Builds the module table and one Out userdata with a __gc metatable. luaL_setfuncs shares that
// userdata as upvalue 1 of pack and unpack and pops it, so the buffer lives while either function
// does.
int luaopen_vm_msgpack(lua_State* L) {
  static const luaL_Reg fns[] = {{"pack", l_pack}, {"unpack", l_unpack}, {nullptr, nullptr}};
  luaL_newlibtable(L, fns);
  auto* out = static_cast<Out*>(lua_newuserdatauv(L, sizeof(Out), 0));
  *out = Out{};
  lua_newtable(L);
  lua_pushcfunction(L, outGc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  luaL_setfuncs(L, fns, 1);
  return 1;
}

}  // namespace vantor::vm
