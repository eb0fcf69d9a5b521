// Runs the table of Lua programs (cases.json) against a VM module and returns
// the differences from the expected results. Used by the vitest suite (Node)
// and by the JavaScriptCore driver; the native suite reads the same table.
import type { CallResult, LuaVm, VmBuffer } from "../LuaVm";

type Json = any;

export interface CasesDoc {
  hooks: string | string[];
  cases: Json[];
}

/** JSON strings stand for byte strings: each code point below 256 is one byte. */
export function bytes(s: string): Uint8Array {
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function latin1(b: Uint8Array): string {
  let s = "";
  for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
  return s;
}

function text(t: string | string[]): string {
  return Array.isArray(t) ? t.join("\n") : t;
}

/** The engine's location correction of "<name>_<hex id>:<line>". */
export function correct(msg: string, offsets: Map<string, number>): string {
  for (const [name, off] of offsets) {
    msg = msg.replace(new RegExp(`${name}_[0-9a-f]+:(-?[0-9]+)`, "g"), (_m, l: string) => {
      const line = Number(l) - off;
      return `${name}:${line}${line <= 0 ? " (injected code)" : ""}`;
    });
  }
  return msg;
}

function elements(b: VmBuffer): number[] {
  return Array.from(b as ArrayLike<number>);
}

const eq = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function runCase(vm: LuaVm, doc: CasesDoc, c: Json): string[] {
  const failures: string[] = [];
  const fail = (what: string, got: unknown, want: unknown) =>
    failures.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  const printed: string[] = [];
  const errors: string[] = [];
  const requested: string[] = [];
  const sent: Json[] = [];
  const modules: Record<string, string | string[]> = c.modules ?? {};
  const replies: Record<string, string | null> = c.sendReplies ?? {};

  vm.script_engine_shutdown();
  vm.setCallbacks({
    print: (l) => printed.push(l),
    printErr: (l) => errors.push(l),
    hostRequireModule: (name) => {
      requested.push(name);
      return name in modules ? text(modules[name]) : "";
    },
    hostSendMessage: (target, payload, buffers) => {
      sent.push({
        target,
        payload: payload ? latin1(payload) : null,
        buffers: buffers.map((b) => ({ type: b instanceof Float32Array ? 1 : 0, data: elements(b) })),
      });
      if (target === "fail.now") throw new Error("the handler failed");
      const r = replies[target];
      return r === undefined || r === null ? undefined : bytes(r);
    },
  });
  vm.setMemoryLimit(c.memoryLimit ?? 0);
  vm.setInstructionBudget(c.budget ?? 0);
  vm.setSynchronousMessages(c.syncMessages ?? false);
  const rc = vm.script_engine_init(text(c.hooks ?? doc.hooks));
  if (rc !== 0) return [`init failed (${rc}): ${errors.join(" | ")}`];

  const instances = new Map<string, number>();
  const offsets = new Map<string, number>();
  let lastThread = 0;
  for (const step of c.steps as Json[]) {
    const where = JSON.stringify(step).slice(0, 120);
    const expect = step.expect ?? null;
    const code = (rc: number) => {
      if (expect === "nonzero" ? rc === 0 : rc !== expect) fail(`${where} code`, rc, expect);
    };
    const check = (r: CallResult) => {
      if (r?.type === "yield") lastThread = r.threadRef;
      if (expect === null) {
        if (r !== undefined) fail(`${where} result`, r, null);
        return;
      }
      if (expect.type === "error") {
        if (r?.type !== "error") return fail(`${where} result`, r, expect);
        if (expect.msg !== undefined && r.msg !== expect.msg) fail(`${where} msg`, r.msg, expect.msg);
        if (expect.contains !== undefined && !r.msg.includes(expect.contains)) fail(`${where} msg`, r.msg, expect.contains);
        if (expect.corrected !== undefined && correct(r.msg, offsets) !== expect.corrected)
          fail(`${where} corrected`, correct(r.msg, offsets), expect.corrected);
        return;
      }
      if (r?.type !== "yield") return fail(`${where} result`, r, expect);
      if (r.function !== expect.function) fail(`${where} target`, r.function, expect.function);
      const payload = r.payload ? latin1(r.payload) : null;
      if (payload !== expect.payload) fail(`${where} payload`, payload, expect.payload);
      const bufs = r.buffers.map((b) => ({ type: b instanceof Float32Array ? 1 : 0, data: elements(b) }));
      if (!eq(bufs, expect.buffers)) fail(`${where} buffers`, bufs, expect.buffers);
    };
    const inst = () => instances.get(step.instance) ?? -1;
    const payload = typeof step.payload === "string" ? bytes(step.payload) : undefined;
    switch (step.op) {
      case "item": {
        const rc = vm.scriptitem_create(step.id, text(step.text), step.offset, step.name);
        if (rc === 0) offsets.set(step.name, step.offset - 1);
        code(rc);
        break;
      }
      case "update": code(vm.scriptitem_update(step.id, text(step.text), step.offset)); break;
      case "deleteItem": vm.scriptitem_delete(step.id); break;
      case "load": {
        const id = vm.script_create();
        instances.set(step.as, id);
        code(vm.script_load(id, step.item));
        break;
      }
      case "loadRaw": code(vm.script_load(step.instance, step.item)); break;
      case "deleteInstance": vm.script_delete(inst()); break;
      case "hook": check(vm.script_engine_callhook(step.name, payload)); break;
      case "method": check(vm.script_method_call(inst(), step.name, payload)); break;
      case "function": check(vm.script_function_call(inst(), step.name, payload)); break;
      case "functionWithObject": check(vm.script_function_call_with_object(inst(), step.name, payload)); break;
      case "resume":
      case "resumeRef": {
        const reply = typeof step.reply === "string" ? bytes(step.reply) : undefined;
        check(vm.script_engine_resume(step.op === "resume" ? lastThread : step.ref, reply));
        break;
      }
      case "methodExists": {
        const got = vm.script_method_exists(inst(), step.name);
        if (got !== expect) fail(where, got, expect);
        break;
      }
      case "functionExists": {
        const got = vm.script_function_exists(inst(), step.name);
        if (got !== expect) fail(where, got, expect);
        break;
      }
      case "props": {
        const got = JSON.parse(vm.script_get_props(text(step.text), step.name, step.id));
        if (expect.errorContains !== undefined) {
          if (typeof got.error !== "string" || !got.error.includes(expect.errorContains)) fail(where, got, expect);
        } else if (!eq(got, expect)) {
          fail(where, got, expect);
        }
        break;
      }
      case "clearImports": vm.script_engine_clear_imports(); break;
      case "clear": vm.script_engine_clear(); break;
      default: failures.push(`unknown op ${step.op}`);
    }
  }
  // Printed lines are texts: compare with the expected bytes read as UTF-8.
  const decode = (s: string) => decodeURIComponent(escape(s));
  const wantPrinted = (c.printed ?? []).map(decode);
  if (!eq(printed, wantPrinted)) fail("printed", printed, wantPrinted);
  // A failing handler is reported on the error stream by the wrapper.
  const wantErrors = (c.errors ?? []).map(decode);
  const gotErrors = errors.filter((e) => !e.startsWith("Error in hostSendMessage: the handler failed"));
  if (!eq(gotErrors, wantErrors)) fail("errors", gotErrors, wantErrors);
  if (c.requested && !eq(requested, c.requested)) fail("requested", requested, c.requested);
  if (c.sent && !eq(sent, c.sent)) fail("sent", sent, c.sent);
  if (vm.liveThreads() !== 0) fail("live coroutines", vm.liveThreads(), 0);
  return failures;
}
