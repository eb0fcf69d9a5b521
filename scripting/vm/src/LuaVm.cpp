/*
 * Runs Lua scripts for a host. It builds a restricted global environment, compiles script items to
 * bytecode, loads each item into its own instance environment, and runs hooks, methods and
 * functions each on a pooled coroutine. A call that yields a message (a target, a payload and
 * buffer triples) returns it to the host as a Yield result, which the host continues later with
 * resume. With synchronous messages on, l_yield dispatches the message itself. The stack of calls
 * in progress, active_, drives the instruction budget through countHook, the memory limit in
 * luaAlloc, and kill. Scripts reach buffers through integer pointers that findRange checks against
 * buffers_.
 */
#include "LuaVm.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "MsgPack.hpp"
#include "lua.hpp"

// Lua raises errors with longjmp. Code below that runs inside a protected call
// keeps no objects with destructors alive across Lua API calls that can raise,
// and host work (callbacks, JSON) happens outside of protected calls.

namespace vantor::vm {

// Holds one script call in progress: its coroutine, its key in threads_, what its last yield left
// on the stack, and the budget and kill state read by countHook.
struct Vm::Call {
  lua_State* co = nullptr;
  int threadRef = LUA_NOREF;  // registry reference that keeps the coroutine
  int id = 0;
  // These values stay on the coroutine stack while the host handles the message; resume pops them
  // before pushing the reply.
  int nYielded = 0;
  bool budgetOn = false;
  // Decremented by kBudgetStep on each hook tick; the call is killed once it reaches 0 or below.
  int64_t budgetLeft = 0;
  bool killed = false;
  const char* killMessage = nullptr;  // error text of a killed call; none: it just ends
};

namespace {

constexpr int kMaxNesting = 64;          // VM calls made from inside VM calls
constexpr lua_Integer kBudgetStep = 1000;  // instructions between budget checks
// The upper bound on finished coroutines that dropThread keeps for reuse.
constexpr size_t kThreadPoolSize = 16;
constexpr const char* kBudgetMessage = "instruction budget exceeded";

// Text of the error object at idx without running metamethods (the caller may
// be outside of protected mode).
std::string errorText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return std::string(s, n);
    }
    case LUA_TNUMBER: {
      char buf[64];
      // Integers and floats use Lua's own formats, so 3 and 3.0 read as Lua would print them.
      if (lua_isinteger(L, idx))
        std::snprintf(buf, sizeof buf, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, idx)));
      else
        std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
      return buf;
    }
    case LUA_TNIL:
      return "nil";
    default:
      // Tables, userdata and other types are described by type name only, so no __tostring runs.
      return std::string("(error object is a ") + luaL_typename(L, idx) + " value)";
  }
}

// ud is the Vm passed to lua_newstate in init, so every Lua allocation goes through luaAlloc and
// its accounting.
void* allocator(void* ud, void* ptr, size_t osize, size_t nsize) {
  return static_cast<Vm*>(ud)->luaAlloc(ptr, osize, nsize);
}

// Lua calls this for errors raised outside any protected call. The host gets the error text, then
// the process aborts, because Lua cannot continue after a panic.
int panic(lua_State* L) {
  Vm* vm = Vm::from(L);
  std::string msg = "PANIC: unprotected error in call to Lua API (" + errorText(L, -1) + ")";
  vm->host().errorLine(msg);
  std::abort();
}

// A nonzero tocont means more pieces of the same warning follow.
void warnf(void* ud, const char* msg, int tocont) { static_cast<Vm*>(ud)->warn(msg, tocont != 0); }

// Pointers reach Lua as plain integers; the same value is the key of the block in buffers_.
lua_Integer ptrToInt(const void* p) { return static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(p)); }

// A null pointer becomes nil, so scripts see nil instead of 0.
void pushPointer(lua_State* L, const uint8_t* p) {
  if (p)
    lua_pushinteger(L, ptrToInt(p));
  else
    lua_pushnil(L);
}

// ---- global functions offered to scripts -------------------------------

int l_print(lua_State* L) {
  // Like the standard print, this joins the arguments with tabs after luaL_tolstring, which
  // honours __tostring. Each newline-separated piece then goes to the host as its own line.
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    if (i > 1) luaL_addchar(&b, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  std::string_view text(s, len);
  Host& host = Vm::from(L)->host();
  // A trailing newline gives one final empty line: "a\n" prints "a" and then "".
  for (;;) {
    size_t nl = text.find('\n');
    host.printLine(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}

// load() accepts text chunks only: the mode argument is always "t".
int l_load(lua_State* L) {
  // Pads to three arguments so slot 3 exists, overwrites it with "t", then calls the original load
  // kept as upvalue 1 and returns all its results. Example: load(s) becomes load(s, nil, "t"); a
  // fourth env argument passes through unchanged.
  int n = lua_gettop(L);
  if (n < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// A truthy package.loaded entry is returned as is. Otherwise a function in package.preload runs,
// or else the host supplies the source, which is compiled as text and run. As with the standard
// require, a non-nil result is stored in package.loaded; if nothing ends up there, true is stored
// and returned.
int l_require(lua_State* L) {
  size_t nameLen = 0;
  const char* name = luaL_checklstring(L, 1, &nameLen);
  // Drops extra arguments so the loaded table lands at index 2, which the code below relies on.
  lua_settop(L, 1);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);  // 2
  lua_getfield(L, 2, name);
  if (lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);
  // package.preload first, as the standard searchers do.
  if (lua_getfield(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE) == LUA_TTABLE &&
      lua_getfield(L, -1, name) == LUA_TFUNCTION) {
    // The loader gets the name plus ":preload:" as its extra loader data.
    lua_pushvalue(L, 1);
    lua_pushliteral(L, ":preload:");
    lua_call(L, 2, 1);
  } else {
    // Discards the preload table and any lookup result, leaving only the name and the loaded
    // table.
    lua_settop(L, 2);
    Vm* vm = Vm::from(L);
    std::string& text = vm->scratch();
    text = vm->host().requireModule(std::string_view(name, nameLen));
    if (text.empty()) {
      // No such module: the caller sees nil (import() turns it into its
      // own "failed" message) and the next require asks again.
      lua_pushnil(L);
      return 1;
    }
    // Names starting with '#' go to noteFetched. clearImports later drops the names in
    // fetchedModules_ from package.loaded.
    if (name[0] == '#') vm->noteFetched(std::string_view(name, nameLen));
    // The '=' prefix makes Lua show the name as is in error messages.
    lua_pushfstring(L, "=%s", name);
    const char* chunkname = lua_tostring(L, -1);
    // Host modules are accepted as text only, never as bytecode.
    int st = luaL_loadbufferx(L, text.data(), text.size(), chunkname, "t");
    if (st != LUA_OK)
      return luaL_error(L, "error loading module '%s':\n\t%s", name, lua_tostring(L, -1));
    lua_pushvalue(L, 1);
    lua_pushliteral(L, ":host:");
    lua_call(L, 2, 1);
  }
  if (!lua_isnil(L, -1)) lua_setfield(L, 2, name);
  else lua_pop(L, 1);
  // lua_copy overwrites the nil result slot with true, so the stored true is also what is
  // returned.
  if (lua_getfield(L, 2, name) == LUA_TNIL) {
    lua_pushboolean(L, 1);
    lua_copy(L, -1, -2);
    lua_setfield(L, 2, name);
  }
  return 1;
}

int l_createBuffer(lua_State* L) {
  // Negative sizes raise an error. Zero is allowed and still gets its own 1-byte block in
  // allocBuffer.
  lua_Integer size = luaL_checkinteger(L, 1);
  if (size < 0) return luaL_error(L, "createBuffer(): invalid size %d", static_cast<int>(size));
  // true marks the buffer as the script's own: it counts against the memory limit, and both
  // freeBuffer and clear may release it.
  uint8_t* p = Vm::from(L)->allocBuffer(static_cast<size_t>(size), true);
  if (!p) return luaL_error(L, "not enough memory");
  lua_pushinteger(L, ptrToInt(p));
  return 1;
}

// Only buffers the script created may be freed from Lua; host buffers and unknown values raise.
int l_freeBuffer(lua_State* L) {
  lua_Integer p = luaL_checkinteger(L, 1);
  if (!Vm::from(L)->freeBuffer(static_cast<uintptr_t>(p), true))
    return luaL_error(L, "Attempted to free unknown buffer pointer");
  return 0;
}

int l_pokeByte(lua_State* L) {
  lua_Integer p = luaL_checkinteger(L, 1);
  lua_Integer off = luaL_checkinteger(L, 2);
  lua_Integer v = luaL_checkinteger(L, 3);
  // findRange requires the single byte at p + off to lie inside one registered buffer.
  const uint8_t* at = Vm::from(L)->findRange(p, off, 1);
  if (!at) return luaL_error(L, "pokeByte(): address outside of any buffer");
  *const_cast<uint8_t*>(at) = static_cast<uint8_t>(v & 0xff);
  return 0;
}

int l_peekString(lua_State* L) {
  lua_Integer p = luaL_checkinteger(L, 1);
  lua_Integer off = luaL_checkinteger(L, 2);
  lua_Integer len = luaL_checkinteger(L, 3);
  // A length of 0 gives an empty string, provided the address is inside a buffer.
  const uint8_t* at = Vm::from(L)->findRange(p, off, len);
  if (!at) return luaL_error(L, "peekString(): range outside of any buffer");
  lua_pushlstring(L, reinterpret_cast<const char*>(at), static_cast<size_t>(len));
  return 1;
}

// Reads `count` buffer triples (pointer, length, type) from index `first` of L.
// Returns true on success, else false with an error text in `err`.
bool readBuffers(Vm* vm, lua_State* L, int first, int count, std::vector<BufferView>& out, char* err, size_t errSize) {
  out.clear();
  for (int i = 0; i < count; i++) {
    int at = first + 3 * i;
    int okP = 0, okL = 0, okT = 0;
    lua_Integer p = lua_tointegerx(L, at, &okP);
    lua_Integer len = lua_tointegerx(L, at + 1, &okL);
    lua_Integer type = lua_tointegerx(L, at + 2, &okT);
    if (!okP || !okL || !okT) {
      std::snprintf(err, errSize, "Invalid buffer %d: expected pointer, length and type", i + 1);
      return false;
    }
    if (type != BufferBytes && type != BufferFloats) {
      std::snprintf(err, errSize, "Unsupported buffer type: %i", static_cast<int>(type));
      return false;
    }
    const uint8_t* data = nullptr;
    // Lengths above 2^40 are refused before the float case multiplies by 4, which keeps the
    // product far from overflow. Float lengths count 4-byte elements, e.g. len 3 needs 12 bytes.
    if (len >= 0 && len <= (int64_t(1) << 40)) data = vm->findRange(p, 0, type == BufferFloats ? len * 4 : len);
    if (!data) {
      std::snprintf(err, errSize, "Invalid buffer %d: range outside of any buffer", i + 1);
      return false;
    }
    out.push_back(BufferView{data, static_cast<uint32_t>(len), static_cast<int>(type)});
  }
  return true;
}

// Arguments: a target, a payload string or nil, then (pointer, length, type) triples. It returns
// the host's reply string or nil, and a host failure ends the whole call.
int l_sendMessage(lua_State* L) {
  int n = lua_gettop(L);
  if (n < 2) return luaL_error(L, "Lua_SendMessage(): Not enough parameters");
  size_t tlen = 0;
  const char* target = luaL_checklstring(L, 1, &tlen);
  std::string_view payload;
  bool hasPayload = false;
  if (!lua_isnil(L, 2)) {
    size_t plen = 0;
    const char* p = luaL_checklstring(L, 2, &plen);
    payload = std::string_view(p, plen);
    hasPayload = true;
  }
  // The arguments after the first two must come in threes, e.g. 5 arguments make one triple.
  if ((n - 2) % 3 != 0) return luaL_error(L, "Lua_SendMessage(): buffers need a pointer, a length and a type each");
  Vm* vm = Vm::from(L);
  SendStatus status;
  {
    // Everything with a destructor lives in this block, which raises nothing.
    char err[128];
    std::vector<BufferView> buffers;
    if (!readBuffers(vm, L, 3, (n - 2) / 3, buffers, err, sizeof err)) {
      // The text is pushed inside the block; the goto then raises it only after buffers has been
      // destroyed.
      lua_pushstring(L, err);
      goto raise;
    }
    // The reply is copied into a Lua string before the block ends, so the shared scratch string
    // can be reused.
    std::string& reply = vm->scratch();
    reply.clear();
    status = vm->host().sendMessage(std::string_view(target, tlen), hasPayload ? &payload : nullptr, buffers, reply);
    if (status == SendStatus::Reply) {
      lua_pushlstring(L, reply.data(), reply.size());
      return 1;
    }
  }
  if (status == SendStatus::NoReply) {
    lua_pushnil(L);
    return 1;
  }
  // The host failed: end the whole script call, as a failed dispatch of a
  // yielded message does.
  vm->kill(nullptr);
  // Inside the call's coroutine this yields nothing. kill has already marked the call, so
  // runThread ends it without an error message.
  if (lua_isyieldable(L)) return lua_yield(L, 0);
  // When not yieldable, an error naming the target is raised instead.
  lua_pushfstring(L, "sendMessage(): message '%s' failed", target);
raise:
  return lua_error(L);
}

void countHook(lua_State* L, lua_Debug*);

// True when the call must end now.
bool budgetCheck(Vm::Call* c) {
  if (!c->killed && c->budgetOn) {
    c->budgetLeft -= kBudgetStep;
    if (c->budgetLeft > 0) return false;
    c->killed = true;
    c->killMessage = kBudgetMessage;
    if (c->co) lua_sethook(c->co, countHook, LUA_MASKCOUNT, 1);
  }
  return c->killed;
}

// coroutine.yield. With synchronous messages on, a message yielded by a call's
// own coroutine is dispatched here and answered at once; everything else is a
// plain yield.
int l_yield(lua_State* L) {
  Vm* vm = Vm::from(L);
  Vm::Call* c = vm->activeCall();
  int n = lua_gettop(L);
  // Plain yield when synchronous messages are off, when no call is active, or when L is a
  // coroutine the script made itself rather than the call's own.
  if (!vm->synchronousMessages() || !c || c->co != L) return lua_yield(L, n);
  if (n < 2 || lua_type(L, 1) != LUA_TSTRING || (lua_type(L, 2) != LUA_TSTRING && !lua_isnil(L, 2)) || (n - 2) % 3 != 0) {
    vm->kill("Invalid yield from a script call: expected a message target, a payload and buffer triples");
    // After kill, this empty yield makes runThread end the call with the message above.
    return lua_yield(L, 0);
  }
  size_t tlen = 0, plen = 0;
  const char* target = lua_tolstring(L, 1, &tlen);
  const char* p = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &plen) : nullptr;
  std::string_view payload(p ? p : "", plen);
  SendStatus status;
  const uint8_t* reply = nullptr;
  size_t replyLen = 0;
  {
    static char err[128];
    std::vector<BufferView> buffers;
    if (!readBuffers(vm, L, 3, (n - 2) / 3, buffers, err, sizeof err)) {
      vm->kill(err);
      status = SendStatus::Failed;
    } else {
      std::string& out = vm->scratch();
      out.clear();
      status = vm->host().sendMessage(std::string_view(target, tlen), p ? &payload : nullptr, buffers, out);
      if (status == SendStatus::Reply) {
        // The reply is copied into a host buffer registered in buffers_, so the script can read it
        // with peekString.
        reply = vm->stageReply(out);
        replyLen = out.size();
        if (!reply) {
          vm->kill("not enough memory");
          status = SendStatus::Failed;
        }
      } else if (status == SendStatus::Failed) {
        vm->kill(nullptr);
      }
    }
  }
  if (status == SendStatus::Failed) return lua_yield(L, 0);  // ends the call
  // Clears the yielded message. The script's yield returns (pointer, length) of the reply, or
  // (nil, 0) when there is none.
  lua_settop(L, 0);
  if (status == SendStatus::Reply) {
    lua_pushinteger(L, ptrToInt(reply));
    lua_pushinteger(L, static_cast<lua_Integer>(replyLen));
  } else {
    lua_pushnil(L);
    lua_pushinteger(L, 0);
  }
  return 2;
}

// Count hook: enforces the instruction budget and ends killed calls. A killed
// call yields out of its coroutine where it can (pcall cannot catch that);
// where it cannot, it raises on every instruction until the call unwinds.
void countHook(lua_State* L, lua_Debug*) {
  Vm* vm = Vm::from(L);
  Vm::Call* c = vm->activeCall();
  if (!c) return;
  if (!budgetCheck(c)) return;
  // Lua requires a yield from a hook to carry no results.
  if (lua_isyieldable(L)) {
    lua_yield(L, 0);
    return;
  }
  // When not yieldable, the hook raises the budget message instead.
  luaL_error(L, "%s", kBudgetMessage);
}

// Run once in init, it returns a function that looks up obj[name] with metamethods and calls it as
// a method. It raises a level-0 error, with no position prefix, when the value is not a function.
// The locals capture the globals at load time, so a script that reassigns them cannot change the
// helper.
const char* kMethodCaller =
    "local type, error, tostring = type, error, tostring\n"
    "return function(obj, name, ...)\n"
    "  local f = obj[name]\n"
    "  if type(f) ~= 'function' then\n"
    "    error('script_method_call: requested method not found: ' .. tostring(name), 0)\n"
    "  end\n"
    "  return f(obj, ...)\n"
    "end\n";

}  // namespace

// init stores the Vm pointer in the main thread's extra space. Lua copies that space into each new
// thread, so coroutines find the same Vm.
Vm* Vm::from(lua_State* L) { return *static_cast<Vm**>(lua_getextraspace(L)); }

Vm::Vm(Host& host) : host_(host) {}

Vm::~Vm() { shutdown(); }

void* Vm::luaAlloc(void* ptr, size_t osize, size_t nsize) {
  // Lua passes a type code in osize when ptr is null, so only a real block's old size is counted.
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    memoryUsed_ -= old;
    return nullptr;
  }
  // The limit applies while Lua code runs; host-side set-up outside of
  // protected calls must not fail on it (it would be an unprotected error).
  if (nsize > old && hostSide_ == 0 && !active_.empty() && memoryUsed_ - old + nsize > memoryLimit_) return nullptr;
  void* p = std::realloc(ptr, nsize);
  // A failed realloc leaves both the block and the accounting unchanged.
  if (!p) return nullptr;
  memoryUsed_ = memoryUsed_ - old + nsize;
  return p;
}

bool Vm::reserveMemory(size_t bytes) {
  // Requests larger than the whole limit are rejected before the addition.
  if (bytes > memoryLimit_ || memoryUsed_ + bytes > memoryLimit_) return false;
  memoryUsed_ += bytes;
  return true;
}

void Vm::warn(const char* msg, bool more) {
  // "@on" and "@off" arrive as single pieces and switch output; other single '@' pieces are
  // dropped. init starts with warnings off.
  if (warnText_.empty() && !more && msg[0] == '@') {
    if (std::strcmp(msg, "@on") == 0) warnOn_ = true;
    if (std::strcmp(msg, "@off") == 0) warnOn_ = false;
    return;
  }
  // Pieces flagged as continued accumulate, and the joined text is sent as one line when the last
  // piece arrives.
  warnText_ += msg;
  if (more) return;
  if (warnOn_) host_.errorLine("Lua warning: " + warnText_);
  warnText_.clear();
}

uint8_t* Vm::allocBuffer(size_t size, bool script) {
  if (!reserveMemory(size)) return nullptr;
  // The block is zeroed. A zero size still gets 1 byte, so each buffer has its own address key,
  // while its accounted size stays 0.
  auto* p = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
  if (!p) {
    releaseMemory(size);
    return nullptr;
  }
  buffers_[reinterpret_cast<uintptr_t>(p)] = Buffer{size, script};
  return p;
}

// On success the bytes are released from the accounting, then the block is freed and unregistered.
// scriptOnly stops scripts from freeing host buffers.
bool Vm::freeBuffer(uintptr_t ptr, bool scriptOnly) {
  auto it = buffers_.find(ptr);
  if (it == buffers_.end() || (scriptOnly && !it->second.script)) return false;
  releaseMemory(it->second.size);
  std::free(reinterpret_cast<void*>(ptr));
  buffers_.erase(it);
  return true;
}

// Finds the registered buffer with the greatest start not above ptr (upper_bound, then one step
// back). offset and length are then checked against the bytes left after ptr. Example: a buffer at
// 1000 of size 16, ptr 1004, offset 8, length 4: from is 4, 8 ≤ 12 and 4 ≤ 4, so it returns 1012;
// length 5 fails.
const uint8_t* Vm::findRange(int64_t ptr, int64_t offset, int64_t length) {
  if (ptr <= 0 || offset < 0 || length < 0) return nullptr;
  auto addr = static_cast<uintptr_t>(ptr);
  auto it = buffers_.upper_bound(addr);
  if (it == buffers_.begin()) return nullptr;
  --it;
  uintptr_t start = it->first;
  size_t size = it->second.size;
  uintptr_t from = addr - start;  // addr >= start
  // Each subtraction happens only after the previous check, so none of them can wrap.
  if (from > size || static_cast<uint64_t>(offset) > size - from ||
      static_cast<uint64_t>(length) > size - from - static_cast<uint64_t>(offset))
    return nullptr;
  return reinterpret_cast<const uint8_t*>(addr + static_cast<uintptr_t>(offset));
}

uint8_t* Vm::bufferCreate(size_t size) {
  // Host buffers are not bound by the script memory limit.
  auto* p = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
  if (!p) return nullptr;
  // The size is still counted in memoryUsed_, so it narrows what scripts may reserve.
  memoryUsed_ += size;
  buffers_[reinterpret_cast<uintptr_t>(p)] = Buffer{size, false};
  return p;
}

bool Vm::bufferFree(const uint8_t* ptr) { return freeBuffer(reinterpret_cast<uintptr_t>(ptr), false); }

void Vm::freeAllBuffers() {
  for (auto& [p, b] : buffers_) {
    memoryUsed_ -= b.size;
    std::free(reinterpret_cast<void*>(p));
  }
  buffers_.clear();
}

// Frees only script buffers. Host buffers, including staged replies, stay valid.
void Vm::clear() {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second.script) {
      memoryUsed_ -= it->second.size;
      std::free(reinterpret_cast<void*>(it->first));
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the innermost active call that has a coroutine. protect's calls have none, so the main
// thread is the fallback.
lua_State* Vm::activeThread() {
  for (auto it = active_.rbegin(); it != active_.rend(); ++it)
    if ((*it)->co) return (*it)->co;
  return L_;
}

// Keeps one reusable host buffer per nesting depth, so a nested call's reply cannot overwrite one
// an outer coroutine is still reading. A buffer that is too small is replaced by one of max(256,
// reply size) bytes, e.g. a 300-byte reply replaces a 256-byte buffer with a 300-byte one.
const uint8_t* Vm::stageReply(std::string_view reply) {
  size_t depth = active_.size();
  if (replyBuffers_.size() <= depth) replyBuffers_.resize(depth + 1, {nullptr, 0});
  auto& [ptr, size] = replyBuffers_[depth];
  if (!ptr || size < reply.size()) {
    if (ptr) bufferFree(ptr);
    size = std::max<size_t>(256, reply.size());
    ptr = bufferCreate(size);
    if (!ptr) {
      size = 0;
      return nullptr;
    }
  }
  std::memcpy(ptr, reply.data(), reply.size());
  return ptr;
}

// Marks the innermost active call. The per-instruction hook lets countHook end it at its next
// instruction. With no active call this does nothing.
void Vm::kill(const char* message) {
  Call* c = activeCall();
  if (!c) return;
  c->killed = true;
  c->killMessage = message;
  if (c->co) lua_sethook(c->co, countHook, LUA_MASKCOUNT, 1);
}

// A budget of 0 turns the budget off for calls started afterwards.
void Vm::setInstructionBudget(uint64_t instructions) { budget_ = instructions; }

// Runs f(L) in protected mode on the main thread. f must not keep objects with
// destructors alive across Lua calls that may raise.
template <class F>
bool Vm::protect(F& f, std::string& error) {
  // The lambda has no captures, so it converts to a lua_CFunction. It gets f back from the light
  // userdata argument.
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    F* fn = static_cast<F*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    return (*fn)(L);
  });
  lua_pushlightuserdata(L_, &f);
  Call call;  // main-thread work counts as a call for budget and memory limit
  call.budgetOn = budget_ > 0;
  call.budgetLeft = static_cast<int64_t>(budget_);
  // The hook goes on the main thread for the protected run and is removed right after it.
  if (call.budgetOn) lua_sethook(L_, countHook, LUA_MASKCOUNT, kBudgetStep);
  active_.push_back(&call);
  int st = lua_pcall(L_, 1, 0, 0);
  active_.pop_back();
  if (call.budgetOn) lua_sethook(L_, nullptr, 0, 0);
  if (st == LUA_OK) return true;
  // The error object is popped, so the main stack ends where it started.
  error = errorText(L_, -1);
  lua_pop(L_, 1);
  return false;
}

// Returns 0 on success, 1 if no state could be created, 2 if setup failed (the state is shut
// down), and 3 if the hook chunk failed (the state is kept).
int Vm::init(std::string_view hookChunk) {
  if (L_) shutdown();
  L_ = lua_newstate(allocator, this);
  if (!L_) return 1;
  *static_cast<Vm**>(lua_getextraspace(L_)) = this;
  lua_atpanic(L_, panic);
  lua_setwarnf(L_, warnf, this);
  warnOn_ = false;
  warnText_.clear();

  std::string error;
  auto setup = [this](lua_State* L) -> int {
    static const luaL_Reg libs[] = {
        {LUA_GNAME, luaopen_base},         {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},   {LUA_OSLIBNAME, luaopen_os},        {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math},   {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_DBLIBNAME, luaopen_debug},
        {nullptr, nullptr}};
    for (const luaL_Reg* lib = libs; lib->func; lib++) {
      // The last argument 1 also stores each library as a global.
      luaL_requiref(L, lib->name, lib->func, 1);
      lua_pop(L, 1);
    }
    lua_pushglobaltable(L);
    int g = lua_gettop(L);
    // No file access, no process control, no native code.
    for (const char* name : {"dofile", "loadfile"}) {
      lua_pushnil(L);
      lua_setfield(L, g, name);
    }
    lua_getfield(L, g, "os");
    for (const char* name : {"execute", "exit", "remove", "rename", "tmpname"}) {
      lua_pushnil(L);
      lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
    lua_getfield(L, g, "package");
    for (const char* name : {"loadlib", "searchpath"}) {
      lua_pushnil(L);
      lua_setfield(L, -2, name);
    }
    // An empty path, cpath and searchers list leave the standard searchers nothing to use; require
    // is replaced below as well.
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_newtable(L);
    lua_setfield(L, -2, "searchers");
    lua_pop(L, 1);

    // The original load becomes upvalue 1 of l_load.
    lua_getfield(L, g, "load");
    lua_pushcclosure(L, l_load, 1);
    lua_setfield(L, g, "load");
    static const luaL_Reg globals[] = {{"print", l_print},           {"require", l_require},
                                       {"createBuffer", l_createBuffer}, {"freeBuffer", l_freeBuffer},
                                       {"pokeByte", l_pokeByte},       {"peekString", l_peekString},
                                       {"sendMessage", l_sendMessage}, {nullptr, nullptr}};
    luaL_setfuncs(L, globals, 0);
    // The last argument 0 puts vm.msgpack only in package.loaded, not among the globals.
    luaL_requiref(L, "vm.msgpack", luaopen_vm_msgpack, 0);
    lua_pop(L, 1);
    lua_getfield(L, g, "coroutine");
    // Replaces coroutine.yield, so every script yield goes through l_yield.
    lua_pushcfunction(L, l_yield);
    lua_setfield(L, -2, "yield");
    lua_pop(L, 1);

    // Environments of script instances read through to the globals.
    lua_newtable(L);
    lua_pushvalue(L, g);
    lua_setfield(L, -2, "__index");
    // The metatable is kept in the registry and given to each instance environment by
    // loadInstance.
    envMetaRef_ = luaL_ref(L, LUA_REGISTRYINDEX);

    if (luaL_loadbufferx(L, kMethodCaller, std::strlen(kMethodCaller), "=vm", "t") != LUA_OK) lua_error(L);
    lua_call(L, 0, 1);
    methodCallerRef_ = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
  };
  if (!protect(setup, error)) {
    host_.errorLine("LUA ERROR: " + error);
    shutdown();
    return 2;
  }

  auto runHooks = [&hookChunk](lua_State* L) -> int {
    if (luaL_loadbufferx(L, hookChunk.data(), hookChunk.size(), "=hooks", "t") != LUA_OK) lua_error(L);
    lua_call(L, 0, 0);
    return 0;
  };
  if (!protect(runHooks, error)) {
    host_.errorLine("LUA ERROR: " + error);
    return 3;
  }
  return 0;
}

void Vm::shutdown() {
  if (L_) {
    // lua_close runs before the accounting reset, so Lua's own frees still pass through luaAlloc.
    // The registry references in the containers below die with the state.
    lua_close(L_);
    L_ = nullptr;
  }
  threads_.clear();
  threadPool_.clear();
  replyBuffers_.clear();  // freed with the other buffers below
  active_.clear();
  instances_.clear();
  items_.clear();
  fetchedModules_.clear();
  freeAllBuffers();
  memoryUsed_ = 0;
}

void Vm::clearImports() {
  if (!L_) return;
  std::string error;
  // Only modules fetched through '#' names are forgotten, so the next require asks the host again.
  auto forget = [this](lua_State* L) -> int {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    for (const std::string& name : fetchedModules_) {
      lua_pushnil(L);
      lua_setfield(L, -2, name.c_str());
    }
    return 0;
  };
  protect(forget, error);
  fetchedModules_.clear();
}

// ---- script items ----------------------------------------------------------

namespace {
int dumpWriter(lua_State*, const void* p, size_t sz, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
  return 0;
}
}  // namespace

// The chunk name is "=name_id". Returns 1 without a state and 2 on a compile error, which is
// logged.
int Vm::compileItem(std::string_view id, std::string_view text, std::string_view name, std::string& chunk) {
  if (!L_) return 1;
  std::string chunkname = "=" + std::string(name) + "_" + std::string(id);
  std::string error;
  std::string* out = &chunk;
  out->clear();
  auto compile = [&text, &chunkname, out](lua_State* L) -> int {
    if (luaL_loadbufferx(L, text.data(), text.size(), chunkname.c_str(), "t") != LUA_OK) lua_error(L);
    // The last argument 0 keeps debug information, so later errors still carry the chunk name and
    // line numbers.
    lua_dump(L, dumpWriter, out, 0);
    return 0;
  };
  if (!protect(compile, error)) {
    host_.errorLine(error);
    return 2;
  }
  return 0;
}

// Returns 1 if the id exists, or 1 plus compileItem's code: 2 without a state, 3 on a compile
// error.
int Vm::scriptItemCreate(std::string_view id, std::string_view text, int lineOffset, std::string_view name) {
  if (items_.count(std::string(id))) {
    host_.errorLine("scriptitem_create(): script item exists already.");
    return 1;
  }
  std::string chunk;
  if (int rc = compileItem(id, text, name, chunk)) return 1 + rc;
  Item& item = items_[std::string(id)];
  item.name = std::string(name);
  item.lineOffset = lineOffset;
  item.chunk = std::move(chunk);
  return 0;
}

// The item's name stays as created; only the text and line offset change.
int Vm::scriptItemUpdate(std::string_view id, std::string_view text, int lineOffset) {
  auto it = items_.find(std::string(id));
  if (it == items_.end()) {
    host_.errorLine("scriptitem_update(): script item not found.");
    return 1;
  }
  std::string chunk;
  if (int rc = compileItem(id, text, it->second.name, chunk)) return 1 + rc;
  it->second.lineOffset = lineOffset;
  it->second.chunk = std::move(chunk);
  return 0;
}

void Vm::scriptItemDelete(std::string_view id) { items_.erase(std::string(id)); }

// ---- script instances ------------------------------------------------------

int Vm::scriptCreate() {
  // Ids only increase. The instance has no object until scriptLoad succeeds.
  int id = nextInstance_++;
  instances_[id] = Instance{};
  return id;
}

namespace {
// Loads a chunk (our own dump for items, or text for the property scan) into a
// fresh environment, runs it and creates the class instance. Leaves env and
// instance on the stack. Returns 0 or an error code with the text in `err`.
enum LoadStep : int { LoadOk = 0, LoadCompile, LoadRun, LoadNoTable, LoadNoNew, LoadNewFailed, LoadNotInstance };

int loadInstance(lua_State* L, int envMetaRef, std::string_view chunk, const char* chunkname, const char* mode) {
  lua_newtable(L);  // env
  int env = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, envMetaRef);
  lua_setmetatable(L, env);
  if (luaL_loadbufferx(L, chunk.data(), chunk.size(), chunkname, mode) != LUA_OK) return LoadCompile;
  lua_pushvalue(L, env);
  // Upvalue 1 of a main chunk is _ENV. Each load gets its own globals table, which falls back to
  // the shared globals through the env metatable.
  lua_setupvalue(L, -2, 1);  // the chunk's _ENV
  // On a LoadCompile, LoadRun or LoadNewFailed return the error object is left on top for the
  // caller.
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) return LoadRun;
  if (!lua_istable(L, -1)) return LoadNoTable;
  int cls = lua_gettop(L);
  if (lua_getfield(L, cls, "new") != LUA_TFUNCTION) return LoadNoNew;
  lua_pushvalue(L, cls);
  // new is called with the class table as its only argument, as in cls:new().
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) return LoadNewFailed;
  if (!lua_istable(L, -1)) return LoadNotInstance;
  lua_remove(L, cls);  // env, instance
  return LoadOk;
}

// Steps whose text comes from Lua return nullptr, so callers use the captured error instead.
const char* loadStepMessage(int step) {
  switch (step) {
    case LoadNoTable: return "LUA ERROR: Script does not return a table!";
    case LoadNoNew: return "LUA ERROR: Script returns a table which lacks a 'new' method!";
    case LoadNotInstance: return "LUA ERROR: Creating class instance did not return a table.";
    default: return nullptr;
  }
}
}  // namespace

// Returns 1 for an unknown instance, 2 for an unknown item, 3 without a state, 4 if protect fails,
// and 10 plus the step otherwise, e.g. LoadNoNew gives 14.
int Vm::scriptLoad(int instanceId, std::string_view itemId) {
  char buf[160];
  auto inst = instances_.find(instanceId);
  if (inst == instances_.end()) {
    std::snprintf(buf, sizeof buf, "script_load(): script not found: %d", instanceId);
    host_.errorLine(buf);
    return 1;
  }
  auto item = items_.find(std::string(itemId));
  if (item == items_.end()) {
    host_.errorLine("script_load(): script item not found: " + std::string(itemId));
    return 2;
  }
  if (!L_) return 3;
  std::string chunkname = "=" + item->second.name + "_" + item->first;
  std::string_view chunk = item->second.chunk;
  int step = LoadOk;
  int envRef = LUA_NOREF, objRef = LUA_NOREF;
  std::string stepError;
  std::string* stepErrorOut = &stepError;
  auto load = [&](lua_State* L) -> int {
    // "b" accepts only the bytecode compileItem stored.
    step = loadInstance(L, envMetaRef_, chunk, chunkname.c_str(), "b");
    if (step == LoadOk) {
      // The instance is on top, so it is referenced first, then the env below it.
      objRef = luaL_ref(L, LUA_REGISTRYINDEX);
      envRef = luaL_ref(L, LUA_REGISTRYINDEX);
    } else if (step == LoadCompile || step == LoadRun || step == LoadNewFailed) {
      *stepErrorOut = errorText(L, -1);
    }
    return 0;
  };
  std::string error;
  if (!protect(load, error)) {
    host_.errorLine(error);
    return 4;
  }
  if (step != LoadOk) {
    const char* msg = loadStepMessage(step);
    host_.errorLine(msg ? std::string(msg) : stepError);
    return 10 + step;
  }
  Instance& in = inst->second;
  // Old references are dropped only after a successful load, so a failed reload keeps the previous
  // instance.
  if (in.objRef != LUA_NOREF) {
    luaL_unref(L_, LUA_REGISTRYINDEX, in.objRef);
    luaL_unref(L_, LUA_REGISTRYINDEX, in.envRef);
  }
  in.envRef = envRef;
  in.objRef = objRef;
  return 0;
}

void Vm::scriptDelete(int instanceId) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end()) return;
  if (L_) {
    luaL_unref(L_, LUA_REGISTRYINDEX, it->second.objRef);
    luaL_unref(L_, LUA_REGISTRYINDEX, it->second.envRef);
  }
  instances_.erase(it);
}

// This runs under protect because lua_gettable may call an __index metamethod.
bool Vm::methodExists(int instanceId, std::string_view name) {
  auto it = instances_.find(instanceId);
  if (!L_ || it == instances_.end() || it->second.objRef == LUA_NOREF) return false;
  bool exists = false;
  int objRef = it->second.objRef;
  auto look = [&](lua_State* L) -> int {
    lua_rawgeti(L, LUA_REGISTRYINDEX, objRef);
    lua_pushlstring(L, name.data(), name.size());
    exists = lua_gettable(L, -2) == LUA_TFUNCTION;
    return 0;
  };
  std::string error;
  if (!protect(look, error)) return false;
  return exists;
}

// rawget on the instance's env table runs no metamethods, so no protection is needed. Names found
// only through the shared globals do not count.
bool Vm::functionExists(int instanceId, std::string_view name) {
  auto it = instances_.find(instanceId);
  if (!L_ || it == instances_.end() || it->second.envRef == LUA_NOREF) return false;
  lua_rawgeti(L_, LUA_REGISTRYINDEX, it->second.envRef);
  lua_pushlstring(L_, name.data(), name.size());
  bool exists = lua_rawget(L_, -2) == LUA_TFUNCTION;
  lua_pop(L_, 2);
  return exists;
}

std::string Vm::getProps(std::string_view text, std::string_view itemName, std::string_view itemId) {
  using json = nlohmann::ordered_json;  // keeps the descriptors' key order
  // Returns {"error": text}; the replace handler keeps invalid UTF-8 from throwing.
  auto fail = [](const std::string& msg) {
    json j = {{"error", msg}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  if (!L_) return fail("LUA ERROR: no Lua state");
  std::string chunkname = "=" + std::string(itemName) + "_" + std::string(itemId);
  int step = LoadOk;
  bool found = false, isString = false;
  std::string propsText, stepError;
  std::string* propsOut = &propsText;
  std::string* stepErrorOut = &stepError;
  auto scan = [&](lua_State* L) -> int {
    // Compiles the given text in text mode, unlike scriptLoad. The instance is built only to ask
    // it for its property descriptors.
    step = loadInstance(L, envMetaRef_, text, chunkname.c_str(), "t");
    if (step != LoadOk) {
      if (step == LoadCompile || step == LoadRun || step == LoadNewFailed) *stepErrorOut = errorText(L, -1);
      return 0;
    }
    int obj = lua_gettop(L);
    if (lua_getfield(L, obj, "_getPropsJson") != LUA_TFUNCTION) return 0;
    found = true;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    size_t n = 0;
    if (lua_type(L, -1) == LUA_TSTRING) {
      const char* s = lua_tolstring(L, -1, &n);
      isString = true;
      propsOut->assign(s, n);
    }
    return 0;
  };
  std::string error;
  if (!protect(scan, error)) return fail(error);
  if (step != LoadOk) {
    const char* msg = loadStepMessage(step);
    return fail(msg ? std::string(msg) : stepError);
  }
  if (!found) return fail("LUA ERROR: _getPropsJson not found on the class instance!");
  if (!isString) return fail("LUA ERROR: _getPropsJson did not return a text");
  // The false argument makes a parse failure return a discarded value instead of throwing.
  json props = json::parse(propsText, nullptr, false);
  if (props.is_discarded()) return fail("LUA ERROR: _getPropsJson returned invalid JSON");
  json out = {{"props", std::move(props)}};
  // Success returns {"props": ...} with the descriptors' keys in their original order.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- calls -------------------------------------------------------------------

CallResult Vm::callHook(std::string_view name, const uint8_t* payload, size_t size) {
  // The four public call entry points differ only in the target kind passed on.
  return startCall(Target::Hook, 0, name, payload, size);
}

CallResult Vm::methodCall(int instanceId, std::string_view name, const uint8_t* payload, size_t size) {
  return startCall(Target::Method, instanceId, name, payload, size);
}

CallResult Vm::functionCall(int instanceId, std::string_view name, const uint8_t* payload, size_t size) {
  return startCall(Target::Function, instanceId, name, payload, size);
}

CallResult Vm::functionCallWithObject(int instanceId, std::string_view name, const uint8_t* payload, size_t size) {
  return startCall(Target::FunctionWithObject, instanceId, name, payload, size);
}

namespace {
CallResult errorResult(std::string msg) {
  CallResult r;
  r.type = CallResult::Type::Error;
  r.message = std::move(msg);
  return r;
}
}  // namespace

CallResult Vm::startCall(Target kind, int instanceId, std::string_view name, const uint8_t* payload, size_t size) {
  if (!L_) return errorResult("No Lua state");
  // The nesting count includes both protect calls and coroutine calls.
  if (active_.size() >= kMaxNesting) return errorResult("C stack overflow (script calls nested too deeply)");
  const Instance* inst = nullptr;
  if (kind != Target::Hook) {
    auto it = instances_.find(instanceId);
    if (it == instances_.end() || it->second.objRef == LUA_NOREF) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "script not found: %d", instanceId);
      return errorResult(buf);
    }
    inst = &it->second;
  }
  // Find the function first, on the main thread, without metamethods.
  struct HostSide {
    int& n;
    explicit HostSide(int& c) : n(c) { ++n; }
    ~HostSide() { --n; }
  };
  // Raising hostSide_ keeps luaAlloc from refusing allocations while the host sets the call up
  // outside protected mode. It is reset just before the script runs.
  std::optional<HostSide> hostSide(std::in_place, hostSide_);
  int base = lua_gettop(L_);
  switch (kind) {
    case Target::Hook:
      lua_pushglobaltable(L_);
      lua_pushlstring(L_, name.data(), name.size());
      if (lua_rawget(L_, -2) != LUA_TFUNCTION) {
        lua_settop(L_, base);
        host_.errorLine("LUA ERROR: Hook function not found: " + std::string(name));
        // A missing hook is logged and returns an empty result, unlike missing functions, which
        // return an error.
        return CallResult{};
      }
      break;
    case Target::Method:
      // The caller, object and name are pushed; kMethodCaller then looks the method up inside the
      // coroutine, under the budget and protection.
      lua_rawgeti(L_, LUA_REGISTRYINDEX, methodCallerRef_);
      lua_rawgeti(L_, LUA_REGISTRYINDEX, inst->objRef);
      lua_pushlstring(L_, name.data(), name.size());
      break;
    case Target::Function:
    case Target::FunctionWithObject:
      lua_rawgeti(L_, LUA_REGISTRYINDEX, inst->envRef);
      lua_pushlstring(L_, name.data(), name.size());
      if (lua_rawget(L_, -2) != LUA_TFUNCTION) {
        lua_settop(L_, base);
        std::string msg = kind == Target::Function ? "script_function_call: requested function not found: "
                                                   : "script_function_call_with_object: requested function not found: ";
        return errorResult(msg + std::string(name));
      }
      if (kind == Target::FunctionWithObject) lua_rawgeti(L_, LUA_REGISTRYINDEX, inst->objRef);
      break;
  }
  // Arguments: hooks and functions always get (pointer, size); methods only
  // when there is a payload.
  if (kind != Target::Method || payload) {
    pushPointer(L_, payload);
    lua_pushinteger(L_, static_cast<lua_Integer>(payload ? size : 0));
  }
  // The function sits at the first slot above what the lookup left behind.
  int top = lua_gettop(L_);
  // For a hook, base+1 holds the global table and base+2 the function; for functions, base+1 holds
  // the env. For a method the helper is at base+1. Example: a method with a payload has the
  // helper, object, name, pointer and size, which gives nargs 4.
  int fnIndex = kind == Target::Method ? base + 1 : base + 2;
  int nargs = top - fnIndex;

  // A coroutine from the pool, or a new one.
  auto call = std::make_unique<Call>();
  if (!threadPool_.empty()) {
    call->threadRef = threadPool_.back();
    threadPool_.pop_back();
    lua_rawgeti(L_, LUA_REGISTRYINDEX, call->threadRef);
    call->co = lua_tothread(L_, -1);
    lua_pop(L_, 1);
  } else {
    call->co = lua_newthread(L_);
    call->threadRef = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
  // Moves the function and its arguments to the coroutine.
  lua_xmove(L_, call->co, nargs + 1);  // function and arguments
  // Drops the global table or env that was left below them.
  lua_settop(L_, base);
  call->id = nextCallId_++;
  // Call ids stay positive after wraparound.
  if (nextCallId_ <= 0) nextCallId_ = 1;
  call->budgetOn = budget_ > 0;
  call->budgetLeft = static_cast<int64_t>(budget_);
  // The hook is set for every call, because a pooled coroutine may still carry an earlier call's
  // hook.
  if (call->budgetOn)
    lua_sethook(call->co, countHook, LUA_MASKCOUNT, kBudgetStep);
  else
    lua_sethook(call->co, nullptr, 0, 0);
  int id = call->id;
  threads_[id] = std::move(call);
  hostSide.reset();
  return runThread(id, nargs);
}

CallResult Vm::resume(int threadRef, const uint8_t* reply, size_t size) {
  if (!L_) return errorResult("No Lua state");
  auto it = threads_.find(threadRef);
  if (it == threads_.end()) return errorResult("resume: unknown thread reference " + std::to_string(threadRef));
  if (active_.size() >= kMaxNesting) return errorResult("C stack overflow (script calls nested too deeply)");
  Call* c = it->second.get();
  // A coroutine that is still running cannot be resumed, e.g. from inside its own message
  // handling.
  for (Call* a : active_)
    if (a == c) return errorResult("resume: the coroutine is running");
  // Pops the yielded message that earlier Yield results pointed into.
  lua_pop(c->co, c->nYielded);
  c->nYielded = 0;
  if (!lua_checkstack(c->co, 2)) {
    dropThread(threadRef);
    return errorResult("stack overflow");
  }
  pushPointer(c->co, reply);
  lua_pushinteger(c->co, static_cast<lua_Integer>(reply ? size : 0));
  return runThread(threadRef, 2);
}

void Vm::dropThread(int id) {
  auto it = threads_.find(id);
  if (it == threads_.end()) return;
  Call* c = it->second.get();
  lua_sethook(c->co, nullptr, 0, 0);
  // Pooled coroutines are reset (closing pending to-be-closed variables).
  if (lua_resetthread(c->co) == LUA_OK && threadPool_.size() < kThreadPoolSize) {
    lua_settop(c->co, 0);
    threadPool_.push_back(c->threadRef);
  } else {
    // A coroutine that failed to reset, or one beyond the pool size, is unreferenced and left to
    // the collector.
    luaL_unref(L_, LUA_REGISTRYINDEX, c->threadRef);
  }
  threads_.erase(it);
}

CallResult Vm::runThread(int id, int nargs) {
  Call* c = threads_[id].get();
  // The nearest running coroutine or the main thread is passed as from, so Lua can track the
  // nesting of C calls.
  lua_State* from = activeThread();
  active_.push_back(c);
  int nres = 0;
  int status = lua_resume(c->co, from, nargs, &nres);
  active_.pop_back();

  CallResult r;
  // Values returned by a finished call are not passed on; the result is empty.
  if (status == LUA_OK) {
    dropThread(id);
    return r;
  }
  if (status != LUA_YIELD) {
    r = errorResult(errorText(c->co, -1));
    dropThread(id);
    return r;
  }
  // A killed call yields; it is an error only if it carries a message.
  if (c->killed) {
    if (c->killMessage) r = errorResult(c->killMessage);
    dropThread(id);
    return r;
  }
  // A message: target, packed payload or nil, then buffer triples.
  c->nYielded = nres;
  lua_State* co = c->co;
  int first = lua_gettop(co) - nres + 1;
  if (nres < 2 || lua_type(co, first) != LUA_TSTRING ||
      (lua_type(co, first + 1) != LUA_TSTRING && !lua_isnil(co, first + 1)) || (nres - 2) % 3 != 0) {
    r = errorResult("Invalid yield from a script call: expected a message target, a payload and buffer triples");
    dropThread(id);
    return r;
  }
  char err[128];
  if (!readBuffers(this, co, first + 2, (nres - 2) / 3, r.buffers, err, sizeof err)) {
    r = errorResult(err);
    dropThread(id);
    return r;
  }
  size_t n = 0;
  const char* s = lua_tolstring(co, first, &n);
  r.type = CallResult::Type::Yield;
  r.target = std::string_view(s, n);
  if (lua_type(co, first + 1) == LUA_TSTRING) {
    s = lua_tolstring(co, first + 1, &n);
    r.hasPayload = true;
    r.payload = std::string_view(s, n);
  }
  r.threadRef = id;
  return r;
}

}  // namespace vantor::vm
