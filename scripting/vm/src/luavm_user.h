/* Local Lua configuration for the script VM, included by lua.h after
 * luaconf.h (LUA_USER_H). Chunk names are "<item name>_<item id>", longer
 * than Lua's default 60 characters of source description allows: error
 * locations must keep the whole name so that the engine can correct them. */
#ifndef LUAVM_USER_H
#define LUAVM_USER_H
#undef LUA_IDSIZE
#define LUA_IDSIZE 256
#endif
