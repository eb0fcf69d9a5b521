// Native MessagePack for Lua values, byte for byte the encoding of the
// script library's lua-MessagePack 0.5.2 with its default options: strings
// as fixstr/str16/str32 (no str8), integers in the smallest unsigned or signed
// form, other numbers as doubles, tables with keys exactly 1..n as arrays and
// every other table as a map (in `next` order). Unpacking accepts every form
// that library accepts, returns nil for ext types and drops nil and NaN keys.
#pragma once

struct lua_State;

namespace vantor::vm {
// Opens the module table {pack = f, unpack = f} (the "vm.msgpack" module).
int luaopen_vm_msgpack(lua_State* L);
}  // namespace vantor::vm
