// The script VM: one Lua 5.4 state that holds the hook chunk, compiled script
// items and script instances, and runs every hook, method and function call
// in a coroutine of its own. A coroutine that yields a message suspends the
// call; the caller dispatches the message and resumes it with the reply.
//
// Pointers handed to scripts (createBuffer, payloads of hooks and replies) are
// plain integers in Lua. Every access through them is checked against the
// buffers this VM allocated, so a script cannot read or write other memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct lua_State;

namespace vantor::vm {

// Element types of the typed buffers that travel with a message.
enum BufferType : int { BufferBytes = 0, BufferFloats = 1 };

struct BufferView {
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // elements: bytes for BufferBytes, floats for BufferFloats
  int type = BufferBytes;
};

struct CallResult {
  enum class Type { Finished, Yield, Error };
  Type type = Type::Finished;
  // Yield: the message. The views stay valid until the next operation on the VM.
  std::string_view target;
  bool hasPayload = false;
  std::string_view payload;
  std::vector<BufferView> buffers;
  int threadRef = 0;
  // Error: the Lua error text.
  std::string message;
};

// How the host answered a synchronous message.
enum class SendStatus { Reply, NoReply, Failed };

// The callbacks the VM calls in its host (the engine, or a test).
class Host {
 public:
  virtual ~Host() = default;
  // Dispatches a message sent through the synchronous `sendMessage` global.
  // On Reply, `reply` holds the packed reply. Failed ends the script's call.
  virtual SendStatus sendMessage(std::string_view target, const std::string_view* payload,
                                 std::span<const BufferView> buffers, std::string& reply) = 0;
  // The Lua text of a module that `require` did not find loaded; empty when
  // there is none.
  virtual std::string requireModule(std::string_view name) = 0;
  virtual void printLine(std::string_view line) = 0;
  virtual void errorLine(std::string_view line) = 0;
};

class Vm {
 public:
  static constexpr size_t kDefaultMemoryLimit = size_t(1) << 30;  // 1 GiB

  explicit Vm(Host& host);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // State.
  int init(std::string_view hookChunk);  // 0 when the state exists and the chunk ran
  void shutdown();
  void clear();         // frees every buffer that scripts allocated
  void clearImports();  // forgets imported scripts fetched through the host
  bool ready() const { return L_ != nullptr; }

  // Calls. A payload is a pointer into VM memory (from bufferCreate) and a size.
  CallResult callHook(std::string_view name, const uint8_t* payload, size_t size);
  CallResult resume(int threadRef, const uint8_t* reply, size_t size);

  // Script items.
  int scriptItemCreate(std::string_view id, std::string_view text, int lineOffset, std::string_view name);
  int scriptItemUpdate(std::string_view id, std::string_view text, int lineOffset);
  void scriptItemDelete(std::string_view id);

  // Script instances.
  int scriptCreate();
  int scriptLoad(int instanceId, std::string_view itemId);
  void scriptDelete(int instanceId);
  bool methodExists(int instanceId, std::string_view name);
  bool functionExists(int instanceId, std::string_view name);
  CallResult methodCall(int instanceId, std::string_view name, const uint8_t* payload, size_t size);
  CallResult functionCall(int instanceId, std::string_view name, const uint8_t* payload, size_t size);
  CallResult functionCallWithObject(int instanceId, std::string_view name, const uint8_t* payload, size_t size);
  std::string getProps(std::string_view text, std::string_view itemName, std::string_view itemId);

  // Buffers owned by the host (payloads and replies).
  uint8_t* bufferCreate(size_t size);
  bool bufferFree(const uint8_t* ptr);

  // Limits. A budget of 0 turns the per-call instruction budget off.
  void setInstructionBudget(uint64_t instructions);
  uint64_t instructionBudget() const { return budget_; }
  void setMemoryLimit(size_t bytes) { memoryLimit_ = bytes; }
  // Synchronous messages: a message that a call's own coroutine yields is
  // dispatched at once through Host::sendMessage and the coroutine continues
  // with the reply, as if the caller had resumed it; the call then never
  // returns a yield result. Off by default.
  void setSynchronousMessages(bool on) { syncMessages_ = on; }
  bool synchronousMessages() const { return syncMessages_; }
  size_t memoryLimit() const { return memoryLimit_; }
  size_t memoryUsed() const { return memoryUsed_; }

  // Counts of live objects, for tests and diagnostics.
  size_t liveThreads() const { return threads_.size(); }
  size_t liveBuffers() const { return buffers_.size(); }
  size_t instanceCount() const { return instances_.size(); }

  // Internal entry points used by the Lua C functions of the VM.
  struct Call;
  struct Buffer {
    size_t size = 0;
    bool script = false;  // allocated by a script (createBuffer)
  };
  Host& host() { return host_; }
  const uint8_t* findRange(int64_t ptr, int64_t offset, int64_t length);

 private:
  struct Item {
    std::string name;
    int lineOffset = 0;
    std::string chunk;  // compiled chunk (our own dump, never script input)
  };
  struct Instance {
    int envRef = -2;  // LUA_NOREF
    int objRef = -2;
  };
  template <class F> bool protect(F& f, std::string& error);

  enum class Target { Hook, Method, Function, FunctionWithObject };
  CallResult startCall(Target kind, int instanceId, std::string_view name, const uint8_t* payload, size_t size);
  CallResult runThread(int threadRef, int nargs);
  void dropThread(int threadRef);
  int compileItem(std::string_view id, std::string_view text, std::string_view name, std::string& chunk);
  void freeAllBuffers();

  Host& host_;
  lua_State* L_ = nullptr;
  size_t memoryLimit_ = kDefaultMemoryLimit;
  size_t memoryUsed_ = 0;
  uint64_t budget_ = 0;
  int nextInstance_ = 1;
  std::unordered_map<std::string, Item> items_;
  std::unordered_map<int, Instance> instances_;
  std::unordered_map<int, std::unique_ptr<Call>> threads_;
  std::vector<int> threadPool_;  // registry refs of finished coroutines, reused
  int nextCallId_ = 1;
  int envMetaRef_ = -2;
  int methodCallerRef_ = -2;
  int hostSide_ = 0;  // > 0 while host code sets up a call outside protected mode
  bool syncMessages_ = false;
  std::vector<std::pair<uint8_t*, size_t>> replyBuffers_;  // per nesting depth, synchronous messages
  bool warnOn_ = false;
  std::string warnText_;
  std::vector<Call*> active_;
  std::map<uintptr_t, Buffer> buffers_;
  std::set<std::string> fetchedModules_;
  std::string scratch_;

 public:
  // Used by the C functions and hooks; not part of the operation contract.
  static Vm* from(lua_State* L);
  Call* activeCall() { return active_.empty() ? nullptr : active_.back(); }
  lua_State* activeThread();
  void* luaAlloc(void* ptr, size_t osize, size_t nsize);
  bool reserveMemory(size_t bytes);
  void releaseMemory(size_t bytes) { memoryUsed_ -= bytes; }
  uint8_t* allocBuffer(size_t size, bool script);
  bool freeBuffer(uintptr_t ptr, bool scriptOnly);
  void noteFetched(std::string_view name) { fetchedModules_.emplace(name); }
  void kill(const char* reason);
  // Copies a reply into this nesting depth's reply buffer; returns its pointer.
  const uint8_t* stageReply(std::string_view reply);
  std::string& scratch() { return scratch_; }
  void warn(const char* msg, bool more);
};

}  // namespace vantor::vm
