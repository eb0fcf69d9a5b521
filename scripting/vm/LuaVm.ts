// The script VM module as the engine sees it: every operation of the VM as a
// function on plain values (texts, byte arrays, records). The logic lives in
// the C++ core (build/wasm/luavm.js); this file only moves bytes and texts in
// and out of the module's memory and installs the host callbacks.
import createLuaVmWasm from "@wasm/luavm";

/** A typed buffer sent with a message: bytes (type 0) or 32-bit floats (type 1). */
export type VmBuffer = Uint8Array | Float32Array;

export interface YieldResult {
  type: "yield";
  /** The message target, "handler.operation". */
  function: string;
  /** The packed message; undefined when the script sent none. */
  payload?: Uint8Array;
  /** Views into VM memory, valid only until the next VM operation. */
  buffers: VmBuffer[];
  /** The suspended coroutine, for `script_engine_resume`. */
  threadRef: number;
}

export interface ErrorResult {
  type: "error";
  msg: string;
}

/** Nothing (undefined) when the call finished. */
export type CallResult = YieldResult | ErrorResult | undefined;

export interface LuaVmCallbacks {
  /**
   * A message sent through the synchronous `sendMessage` global. Returns the
   * packed reply, or null/undefined for none. A thrown exception ends the
   * script's call (as a failed dispatch of a yielded message does).
   */
  hostSendMessage?: (target: string, payload: Uint8Array | undefined, buffers: VmBuffer[]) => Uint8Array | null | undefined;
  /** The Lua text of a module; "" when there is none. */
  hostRequireModule?: (name: string) => string;
  /** One line printed by a script. */
  print?: (line: string) => void;
  /** One line of the error stream (VM diagnostics and warnings). */
  printErr?: (line: string) => void;
}

/** Answer of the editor debugger operations, which this VM does not offer. */
export const DebuggerNotSupported = "not supported";

interface WasmModule {
  HEAPU8: Uint8Array;
  HEAP32: Int32Array;
  HEAPU32: Uint32Array;
  stackSave(): number;
  stackRestore(p: number): void;
  stackAlloc(n: number): number;
  [key: string]: any;
}

const textEncoder = typeof TextEncoder !== "undefined" ? new TextEncoder() : undefined;
const textDecoder = typeof TextDecoder !== "undefined" ? new TextDecoder() : undefined;

function utf8Encode(s: string): Uint8Array {
  if (textEncoder) return textEncoder.encode(s);
  // Engines without TextEncoder (the JavaScriptCore shell).
  const out: number[] = [];
  for (let i = 0; i < s.length; i++) {
    let c = s.charCodeAt(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      }
    }
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return Uint8Array.from(out);
}

function utf8Decode(bytes: Uint8Array): string {
  // Short ASCII texts (message targets) are the common case.
  if (bytes.length < 64) {
    let ascii = true;
    for (let i = 0; i < bytes.length; i++) if (bytes[i] > 0x7f) { ascii = false; break; }
    if (ascii) return String.fromCharCode.apply(null, bytes as unknown as number[]);
  }
  if (textDecoder) return textDecoder.decode(bytes);
  let s = "";
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i++];
    let c: number;
    if (b < 0x80) c = b;
    else if (b < 0xe0) c = ((b & 31) << 6) | (bytes[i++] & 63);
    else if (b < 0xf0) c = ((b & 15) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63);
    else c = ((b & 7) << 18) | ((bytes[i++] & 63) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63);
    s += String.fromCodePoint(c);
  }
  return s;
}

export class LuaVm {
  private callbacks: LuaVmCallbacks = {};
  /** Reusable host buffers for replies, one per nesting depth. */
  private scratch: { ptr: number; size: number }[] = [];
  private depth = 0;
  /** Payload buffers of calls that are suspended, by coroutine. */
  private callPayloads = new Map<number, number>();

  constructor(private readonly m: WasmModule, callbacks?: LuaVmCallbacks) {
    if (callbacks) this.setCallbacks(callbacks);
    m.__lvSend = (t: number, tl: number, p: number, pl: number, bufs: number, nb: number) => {
      const send = this.callbacks.hostSendMessage;
      if (!send) return -1;
      const target = this.text(t, tl);
      const payload = pl >= 0 ? this.m.HEAPU8.slice(p, p + pl) : undefined;
      const reply = send(target, payload, this.readBuffers(bufs, nb));
      if (reply === null || reply === undefined) return -1;
      return this.toReply(reply);
    };
    m.__lvRequire = (n: number, nl: number) => {
      const text = this.callbacks.hostRequireModule?.(this.text(n, nl)) ?? "";
      return text ? this.toReply(utf8Encode(text)) : 0;
    };
    m.__lvOutput = (p: number, len: number, isError: number) => {
      const line = this.text(p, len);
      if (isError) (this.callbacks.printErr ?? console.error)(line);
      else (this.callbacks.print ?? console.log)(line);
    };
    m.__lvFail = (what: string, e: unknown) => {
      const line = `Error in ${what}: ${e instanceof Error ? e.message : String(e)}`;
      (this.callbacks.printErr ?? console.error)(line);
    };
  }

  /** Installs the callbacks (replacing those given before). */
  setCallbacks(callbacks: LuaVmCallbacks): void {
    this.callbacks = { ...callbacks };
  }

  // ---- state ----
  script_engine_init(hookChunk: string): number {
    this.forgetBuffers(); // a new state frees every buffer of the old one
    return this.withTexts([hookChunk], ([h]) => this.m._lv_init(h.ptr, h.len));
  }
  script_engine_shutdown(): void {
    this.m._lv_shutdown();
    this.forgetBuffers();
  }
  script_engine_clear(): void {
    this.m._lv_clear();
  }
  script_engine_clear_imports(): void {
    this.m._lv_clear_imports();
  }

  // ---- calls ----
  script_engine_callhook(name: string, payload?: Uint8Array | null): CallResult {
    return this.call(name, payload, (n, p, s) => this.m._lv_callhook(n.ptr, n.len, p, s));
  }
  script_engine_resume(threadRef: number, reply?: Uint8Array | null): CallResult {
    const r = this.withReply(reply, (p, s) => this.result(this.m._lv_resume(threadRef, p, s)));
    if (r?.type !== "yield") this.releasePayload(threadRef);
    return r;
  }
  script_method_call(instanceId: number, name: string, payload?: Uint8Array | null): CallResult {
    return this.call(name, payload, (n, p, s) => this.m._lv_method_call(instanceId, n.ptr, n.len, p, s));
  }
  script_function_call(instanceId: number, name: string, payload?: Uint8Array | null): CallResult {
    return this.call(name, payload, (n, p, s) => this.m._lv_function_call(instanceId, n.ptr, n.len, p, s));
  }
  script_function_call_with_object(instanceId: number, name: string, payload?: Uint8Array | null): CallResult {
    return this.call(name, payload, (n, p, s) => this.m._lv_function_call_with_object(instanceId, n.ptr, n.len, p, s));
  }

  // ---- script items ----
  scriptitem_create(itemId: string, text: string, lineOffset: number, itemName: string): number {
    return this.withTexts([itemId, text, itemName], ([i, t, n]) =>
      this.m._lv_item_create(i.ptr, i.len, t.ptr, t.len, lineOffset, n.ptr, n.len));
  }
  scriptitem_update(itemId: string, text: string, lineOffset: number): number {
    return this.withTexts([itemId, text], ([i, t]) => this.m._lv_item_update(i.ptr, i.len, t.ptr, t.len, lineOffset));
  }
  scriptitem_delete(itemId: string): void {
    this.withTexts([itemId], ([i]) => this.m._lv_item_delete(i.ptr, i.len));
  }
  scriptitem_set_breakpoint(_itemId: string, _line: number): string {
    return DebuggerNotSupported;
  }
  scriptitem_clear_breakpoint(_itemId: string, _line: number): string {
    return DebuggerNotSupported;
  }

  // ---- script instances ----
  script_create(): number {
    return this.m._lv_script_create();
  }
  script_load(instanceId: number, itemId: string): number {
    return this.withTexts([itemId], ([i]) => this.m._lv_script_load(instanceId, i.ptr, i.len));
  }
  script_delete(instanceId: number): void {
    this.m._lv_script_delete(instanceId);
  }
  script_method_exists(instanceId: number, name: string): boolean {
    return this.withTexts([name], ([n]) => this.m._lv_method_exists(instanceId, n.ptr, n.len)) !== 0;
  }
  script_function_exists(instanceId: number, name: string): boolean {
    return this.withTexts([name], ([n]) => this.m._lv_function_exists(instanceId, n.ptr, n.len)) !== 0;
  }
  /** JSON text {"props": [...]} or {"error": text}. */
  script_get_props(text: string, itemName: string, itemId: string): string {
    const len = this.withTexts([text, itemName, itemId], ([t, n, i]) =>
      this.m._lv_get_props(t.ptr, t.len, n.ptr, n.len, i.ptr, i.len));
    const p = this.m._lv_reply_data();
    return this.text(p, len);
  }

  // ---- buffers ----
  /** A new buffer of `size` bytes in VM memory; returns its pointer. */
  buffer_create(size: number): number {
    return this.m._lv_buffer_create(size);
  }
  buffer_free(ptr: number): void {
    this.m._lv_buffer_free(ptr);
  }
  /** A view of VM memory (valid until the memory grows). */
  memory(ptr: number, size: number): Uint8Array {
    return this.m.HEAPU8.subarray(ptr, ptr + size);
  }

  // ---- limits ----
  /** Instructions a single call may run; 0 turns the budget off (the default). */
  setInstructionBudget(instructions: number): void {
    this.m._lv_set_budget(instructions);
  }
  /** Bytes the Lua state may hold (default 1 GiB). */
  setMemoryLimit(bytes: number): void {
    this.m._lv_set_memory_limit(bytes);
  }
  /**
   * Synchronous messages: a message that a call's own coroutine yields goes
   * straight to `hostSendMessage` and the script continues with its reply, so
   * calls never return a "yield" result. Off by default.
   */
  setSynchronousMessages(on: boolean): void {
    this.m._lv_set_sync_messages(on ? 1 : 0);
  }
  memoryUsed(): number {
    return this.m._lv_memory_used();
  }
  liveThreads(): number {
    return this.m._lv_live_threads();
  }

  // ---- editor debugger (not supported) ----
  debugger_enable(): string { return DebuggerNotSupported; }
  debugger_disable(): string { return DebuggerNotSupported; }
  debugger_continue(): string { return DebuggerNotSupported; }
  debugger_step_over(): string { return DebuggerNotSupported; }
  debugger_step_into(): string { return DebuggerNotSupported; }
  debugger_capture_locals(): string { return DebuggerNotSupported; }
  debugger_capture_upvals(): string { return DebuggerNotSupported; }
  debugger_capture_traceback(): string { return DebuggerNotSupported; }

  // ---- plumbing ----
  private text(ptr: number, len: number): string {
    return len > 0 ? utf8Decode(this.m.HEAPU8.subarray(ptr, ptr + len)) : "";
  }

  private readBuffers(at: number, count: number): VmBuffer[] {
    const out: VmBuffer[] = [];
    if (count === 0) return out;
    const u32 = this.m.HEAPU32;
    const buffer = this.m.HEAPU8.buffer;
    for (let i = 0; i < count; i++) {
      const ptr = u32[(at >> 2) + 3 * i];
      const len = u32[(at >> 2) + 3 * i + 1];
      const type = u32[(at >> 2) + 3 * i + 2];
      if (type === 1) {
        out.push(ptr % 4 === 0
          ? new Float32Array(buffer, ptr, len)
          : new Float32Array(this.m.HEAPU8.slice(ptr, ptr + 4 * len).buffer));
      } else {
        out.push(new Uint8Array(buffer, ptr, len));
      }
    }
    return out;
  }

  /** Copies bytes into the VM's reply area; returns their length. */
  private toReply(bytes: Uint8Array): number {
    const p = this.m._lv_reply_alloc(bytes.length);
    this.m.HEAPU8.set(bytes, p);
    return bytes.length;
  }

  private result(type: number): CallResult {
    if (type === 0) return undefined;
    const r = this.m._lv_result() >> 2;
    const i32 = this.m.HEAP32;
    if (type === 2) return { type: "error", msg: this.text(i32[r + 8], i32[r + 9]) };
    const payloadLen = i32[r + 4];
    const p = i32[r + 3];
    return {
      type: "yield",
      function: this.text(i32[r + 1], i32[r + 2]),
      payload: payloadLen >= 0 ? this.m.HEAPU8.slice(p, p + payloadLen) : undefined,
      buffers: this.readBuffers(i32[r + 7], i32[r + 6]),
      threadRef: i32[r + 5],
    };
  }

  /**
   * Runs a call with its payload in a VM buffer of its own, which lives until
   * the call ends (a script may read it after it resumed from a message).
   */
  private call(name: string, payload: Uint8Array | null | undefined,
               run: (name: { ptr: number; len: number }, p: number, size: number) => number): CallResult {
    let ptr = 0;
    if (payload) {
      ptr = this.m._lv_buffer_create(payload.length);
      this.m.HEAPU8.set(payload, ptr);
    }
    let r: CallResult;
    try {
      r = this.withTexts([name], ([n]) => this.result(run(n, ptr, payload ? payload.length : 0)));
    } catch (e) {
      if (ptr) this.m._lv_buffer_free(ptr);
      throw e;
    }
    if (ptr) {
      if (r?.type === "yield") this.callPayloads.set(r.threadRef, ptr);
      else this.m._lv_buffer_free(ptr);
    }
    return r;
  }

  private releasePayload(threadRef: number): void {
    const ptr = this.callPayloads.get(threadRef);
    if (ptr !== undefined) {
      this.callPayloads.delete(threadRef);
      this.m._lv_buffer_free(ptr);
    }
  }

  private forgetBuffers(): void {
    this.scratch = [];
    this.callPayloads.clear();
  }

  /** Puts a reply into this depth's scratch buffer (a VM buffer) for one resume. */
  private withReply<T>(payload: Uint8Array | null | undefined, run: (ptr: number, size: number) => T): T {
    if (!payload) {
      this.depth++;
      try { return run(0, 0); } finally { this.depth--; }
    }
    let slot = this.scratch[this.depth];
    if (!slot || slot.size < payload.length) {
      if (slot) this.m._lv_buffer_free(slot.ptr);
      const size = Math.max(256, payload.length);
      slot = { ptr: this.m._lv_buffer_create(size), size };
      this.scratch[this.depth] = slot;
    }
    this.m.HEAPU8.set(payload, slot.ptr);
    this.depth++;
    try {
      // The script sees exactly `payload.length` bytes; the buffer may be larger.
      return run(slot.ptr, payload.length);
    } finally {
      this.depth--;
    }
  }

  /** Encodes texts on the wasm stack (or the heap when large) for one call. */
  private withTexts<T>(texts: string[], run: (t: { ptr: number; len: number }[]) => T): T {
    const m = this.m;
    const sp = m.stackSave();
    const heap: number[] = [];
    try {
      const out = texts.map((s) => {
        const bytes = utf8Encode(s);
        const ptr = bytes.length > 16384 ? m._malloc(bytes.length) : m.stackAlloc(bytes.length + 1);
        if (bytes.length > 16384) heap.push(ptr);
        m.HEAPU8.set(bytes, ptr);
        return { ptr, len: bytes.length };
      });
      return run(out);
    } finally {
      m.stackRestore(sp);
      for (const p of heap) m._free(p);
    }
  }
}

/** Instantiates the VM module (one Lua state per instance). */
export async function createLuaVm(callbacks?: LuaVmCallbacks): Promise<LuaVm> {
  const m = (await (createLuaVmWasm as (opts?: object) => Promise<WasmModule>)({
    print: (s: string) => console.log(s),
    printErr: (s: string) => console.error(s),
  })) as WasmModule;
  return new LuaVm(m, callbacks);
}
