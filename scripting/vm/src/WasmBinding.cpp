// WebAssembly exports of the script VM: flat C functions over one VM per
// module instance. Texts come in as pointer and byte length; call results go
// out through one record that the TypeScript wrapper reads from memory.
//
// The host callbacks are JavaScript functions installed on the module object.
// Each is called inside try/catch: a JavaScript exception must never unwind
// through Lua's C frames (it would skip Lua's bookkeeping, such as its C call
// counter, and leave the state broken).
#include <emscripten/emscripten.h>

#include <cstring>
#include <string>

#include "LuaVm.hpp"

using namespace vantor::vm;

// Returns the reply length (written through _lv_reply_alloc), -1 for no reply,
// -2 when the host failed.
EM_JS(int, js_send_message, (const char* target, int targetLen, const uint8_t* payload, int payloadLen,
                             const uint32_t* buffers, int bufferCount), {
  try {
    // The callback writes any reply through lv_reply_alloc before returning its length.
    return Module["__lvSend"](target, targetLen, payload, payloadLen, buffers, bufferCount);
  } catch (e) {
    // The inner try keeps an exception thrown by the failure reporter from escaping as well.
    try { Module["__lvFail"]("hostSendMessage", e); } catch (e2) {}
    return -2;
  }
});

// Returns the module text length (written through _lv_reply_alloc); 0 for none.
EM_JS(int, js_require_module, (const char* name, int nameLen), {
  try {
    // The module text is read from g_reply, which the callback fills through lv_reply_alloc.
    return Module["__lvRequire"](name, nameLen);
  } catch (e) {
    // After a thrown error, the caller sees the same 0 as for a missing module.
    try { Module["__lvFail"]("hostRequireModule", e); } catch (e2) {}
    return 0;
  }
});

EM_JS(void, js_output, (const char* text, int len, int isError), {
  try {
    // Output failures are dropped, since printing has no status to return.
    Module["__lvOutput"](text, len, isError);
  } catch (e) {}
});

namespace {

// Shared reply area. JavaScript fills it through lv_reply_alloc during js_send_message or
// js_require_module, and lv_get_props fills it too. Only the length the callback returns is read
// from it.
std::string g_reply;  // bytes handed from JavaScript to the VM

// Host that forwards each VM request to JavaScript through the EM_JS functions above.
class WasmHost final : public Host {
 public:
  SendStatus sendMessage(std::string_view target, const std::string_view* payload, std::span<const BufferView> buffers,
                         std::string& reply) override {
    // Up to 16 buffers fit in this stack array of pointer, length and type triples; more spill
    // into the vector.
    uint32_t triples[3 * 16];
    std::vector<uint32_t> many;
    uint32_t* out = triples;
    if (buffers.size() > 16) {
      many.resize(3 * buffers.size());
      out = many.data();
    }
    for (size_t i = 0; i < buffers.size(); i++) {
      // Each buffer becomes three 32-bit words: its address in module memory, its element count
      // and its type.
      out[3 * i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffers[i].data));
      out[3 * i + 1] = buffers[i].length;
      out[3 * i + 2] = static_cast<uint32_t>(buffers[i].type);
    }
    // A missing payload goes out as a null pointer with length -1, which JavaScript can tell apart
    // from an empty payload of length 0.
    int n = js_send_message(target.data(), static_cast<int>(target.size()),
                            payload ? reinterpret_cast<const uint8_t*>(payload->data()) : nullptr,
                            payload ? static_cast<int>(payload->size()) : -1, out, static_cast<int>(buffers.size()));
    if (n == -2) return SendStatus::Failed;
    if (n < 0) return SendStatus::NoReply;
    // n is at least 0 here, and g_reply was sized and filled by JavaScript during the call.
    reply.assign(g_reply.data(), static_cast<size_t>(n));
    return SendStatus::Reply;
  }
  std::string requireModule(std::string_view name) override {
    int n = js_require_module(name.data(), static_cast<int>(name.size()));
    // A length of 0 is treated as no module, so an empty module text cannot be told apart from a
    // missing one.
    return n > 0 ? std::string(g_reply.data(), static_cast<size_t>(n)) : std::string();
  }
  void printLine(std::string_view line) override { js_output(line.data(), static_cast<int>(line.size()), 0); }
  void errorLine(std::string_view line) override { js_output(line.data(), static_cast<int>(line.size()), 1); }
};

WasmHost g_host;
// The single VM of this module instance, bound to g_host; every export below acts on it.
Vm g_vm(g_host);

// The call result as the wrapper reads it (all fields 32-bit).
struct ResultOut {
  int32_t type;  // 0 finished, 1 yield, 2 error
  // Address of the target's bytes inside g_result.
  uint32_t target;
  int32_t targetLen;
  int32_t payload;  // pointer, or 0 for none
  int32_t payloadLen;
  // Reference the wrapper passes back to lv_resume together with the reply.
  int32_t threadRef;
  int32_t bufferCount;
  uint32_t buffers;  // bufferCount triples: pointer, length, type
  // Error text address and length; set only when type is 2.
  uint32_t message;
  int32_t messageLen;
};
// g_out holds addresses into g_result and g_buffers, so they stay valid only until the next call
// that publishes a result.
ResultOut g_out;
CallResult g_result;
std::vector<uint32_t> g_buffers;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Moves the result into g_result so that its strings outlive the call. It then fills g_out with
// addresses into that result and returns the type code the wrapper branches on. E.g. a yield with
// two buffers writes six words to g_buffers and sets bufferCount to 2.
int publish(CallResult&& r) {
  g_result = std::move(r);
  g_out = ResultOut{};
  switch (g_result.type) {
    case CallResult::Type::Finished:
      g_out.type = 0;
      break;
    case CallResult::Type::Yield:
      g_out.type = 1;
      g_out.target = addr(g_result.target.data());
      g_out.targetLen = static_cast<int32_t>(g_result.target.size());
      // Without a payload the pointer is 0 and the length -1, the same convention as
      // js_send_message.
      g_out.payload = g_result.hasPayload ? static_cast<int32_t>(addr(g_result.payload.data())) : 0;
      g_out.payloadLen = g_result.hasPayload ? static_cast<int32_t>(g_result.payload.size()) : -1;
      g_out.threadRef = g_result.threadRef;
      g_buffers.clear();
      for (const BufferView& b : g_result.buffers) {
        g_buffers.push_back(addr(b.data));
        g_buffers.push_back(b.length);
        g_buffers.push_back(static_cast<uint32_t>(b.type));
      }
      g_out.bufferCount = static_cast<int32_t>(g_result.buffers.size());
      g_out.buffers = addr(g_buffers.data());
      break;
    case CallResult::Type::Error:
      g_out.type = 2;
      g_out.message = addr(g_result.message.data());
      g_out.messageLen = static_cast<int32_t>(g_result.message.size());
      break;
  }
  return g_out.type;
}

// A length of 0 or below gives an empty view.
std::string_view sv(const char* p, int n) { return std::string_view(p, n > 0 ? static_cast<size_t>(n) : 0); }

}  // namespace

extern "C" {

// After each call export returns a type code, the wrapper reads the details from this address.
EMSCRIPTEN_KEEPALIVE void* lv_result() { return &g_out; }

// Called by JavaScript from inside a host callback to get space for a reply or module text; the
// pointer stays valid until g_reply is resized again.
EMSCRIPTEN_KEEPALIVE char* lv_reply_alloc(int size) {
  g_reply.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return g_reply.data();
}

EMSCRIPTEN_KEEPALIVE int lv_init(const char* hooks, int len) { return g_vm.init(sv(hooks, len)); }
EMSCRIPTEN_KEEPALIVE void lv_shutdown() { g_vm.shutdown(); }
EMSCRIPTEN_KEEPALIVE void lv_clear() { g_vm.clear(); }
EMSCRIPTEN_KEEPALIVE void lv_clear_imports() { g_vm.clearImports(); }

// Like the other call exports, returns publish's code: 0 finished, 1 yield, 2 error.
EMSCRIPTEN_KEEPALIVE int lv_callhook(const char* name, int nameLen, const uint8_t* payload, int size) {
  return publish(g_vm.callHook(sv(name, nameLen), payload, static_cast<size_t>(size)));
}
// Continues the thread of an earlier yield, given the host's reply bytes.
EMSCRIPTEN_KEEPALIVE int lv_resume(int threadRef, const uint8_t* reply, int size) {
  return publish(g_vm.resume(threadRef, reply, static_cast<size_t>(size)));
}

EMSCRIPTEN_KEEPALIVE int lv_item_create(const char* id, int idLen, const char* text, int textLen, int lineOffset,
                                        const char* name, int nameLen) {
  return g_vm.scriptItemCreate(sv(id, idLen), sv(text, textLen), lineOffset, sv(name, nameLen));
}
EMSCRIPTEN_KEEPALIVE int lv_item_update(const char* id, int idLen, const char* text, int textLen, int lineOffset) {
  return g_vm.scriptItemUpdate(sv(id, idLen), sv(text, textLen), lineOffset);
}
EMSCRIPTEN_KEEPALIVE void lv_item_delete(const char* id, int idLen) { g_vm.scriptItemDelete(sv(id, idLen)); }

EMSCRIPTEN_KEEPALIVE int lv_script_create() { return g_vm.scriptCreate(); }
EMSCRIPTEN_KEEPALIVE int lv_script_load(int instance, const char* item, int itemLen) {
  return g_vm.scriptLoad(instance, sv(item, itemLen));
}
EMSCRIPTEN_KEEPALIVE void lv_script_delete(int instance) { g_vm.scriptDelete(instance); }
EMSCRIPTEN_KEEPALIVE int lv_method_exists(int instance, const char* name, int nameLen) {
  return g_vm.methodExists(instance, sv(name, nameLen)) ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int lv_function_exists(int instance, const char* name, int nameLen) {
  return g_vm.functionExists(instance, sv(name, nameLen)) ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int lv_method_call(int instance, const char* name, int nameLen, const uint8_t* payload, int size) {
  return publish(g_vm.methodCall(instance, sv(name, nameLen), payload, static_cast<size_t>(size)));
}
EMSCRIPTEN_KEEPALIVE int lv_function_call(int instance, const char* name, int nameLen, const uint8_t* payload,
                                          int size) {
  return publish(g_vm.functionCall(instance, sv(name, nameLen), payload, static_cast<size_t>(size)));
}
EMSCRIPTEN_KEEPALIVE int lv_function_call_with_object(int instance, const char* name, int nameLen,
                                                      const uint8_t* payload, int size) {
  return publish(g_vm.functionCallWithObject(instance, sv(name, nameLen), payload, static_cast<size_t>(size)));
}

// Writes the JSON text to the reply area; returns its length.
EMSCRIPTEN_KEEPALIVE int lv_get_props(const char* text, int textLen, const char* name, int nameLen, const char* id,
                                      int idLen) {
  // Shares g_reply with host replies, so the text must be read through lv_reply_data before any
  // later callback overwrites it.
  g_reply = g_vm.getProps(sv(text, textLen), sv(name, nameLen), sv(id, idLen));
  return static_cast<int>(g_reply.size());
}
EMSCRIPTEN_KEEPALIVE char* lv_reply_data() { return g_reply.data(); }

// A size of 0 or below requests an empty buffer.
EMSCRIPTEN_KEEPALIVE uint8_t* lv_buffer_create(int size) {
  return g_vm.bufferCreate(size > 0 ? static_cast<size_t>(size) : 0);
}
EMSCRIPTEN_KEEPALIVE int lv_buffer_free(uint8_t* p) { return g_vm.bufferFree(p) ? 1 : 0; }

// Takes a double because JavaScript numbers can exceed 32 bits; 0 or below passes a budget of 0.
EMSCRIPTEN_KEEPALIVE void lv_set_budget(double instructions) {
  g_vm.setInstructionBudget(instructions > 0 ? static_cast<uint64_t>(instructions) : 0);
}
// 0 or below restores Vm::kDefaultMemoryLimit.
EMSCRIPTEN_KEEPALIVE void lv_set_memory_limit(double bytes) {
  g_vm.setMemoryLimit(bytes > 0 ? static_cast<size_t>(bytes) : Vm::kDefaultMemoryLimit);
}
EMSCRIPTEN_KEEPALIVE void lv_set_sync_messages(int on) { g_vm.setSynchronousMessages(on != 0); }
// Returned as a double so that values above 32 bits reach JavaScript intact.
EMSCRIPTEN_KEEPALIVE double lv_memory_used() { return static_cast<double>(g_vm.memoryUsed()); }
EMSCRIPTEN_KEEPALIVE int lv_live_threads() { return static_cast<int>(g_vm.liveThreads()); }

}  // extern "C"
