// Checks that matter most in JavaScriptCore: exceptions thrown by host
// callbacks must never unwind through Lua, and many caught Lua errors and
// yields in a row must leave the VM working.
import type { LuaVm } from "../../LuaVm";

export function runExtraChecks(vm: LuaVm): [string, string[]][] {
  const results: [string, string[]][] = [];
  const check = (name: string, body: (fail: (m: string) => void) => void) => {
    const failures: string[] = [];
    try {
      body((m) => failures.push(m));
    } catch (e) {
      failures.push(`threw ${e}`);
    }
    results.push([name, failures]);
  };

  check("host callback exceptions are contained", (fail) => {
    const errors: string[] = [];
    vm.setMemoryLimit(0);
    vm.setInstructionBudget(0);
    vm.setSynchronousMessages(false);
    vm.setCallbacks({
      printErr: (l) => errors.push(l),
      hostSendMessage: () => { throw new Error("handler broke"); },
      hostRequireModule: () => { throw new Error("no modules"); },
    });
    if (vm.script_engine_init([
      "function __send() sendMessage('x.y', nil) end",
      "function __req() return require('m') end",
      "function __err() error('caught') end",
      "function __pcall() for i = 1, 100 do pcall(error, 'x') end end",
      "function __ok() return 1 end"].join("\n")) !== 0) return fail("init");
    for (let i = 0; i < 400; i++) {
      if (vm.script_engine_callhook("__send") !== undefined) return fail(`send ${i}`);
      if (vm.script_engine_callhook("__req") !== undefined) return fail(`require ${i}`);
      if (vm.script_engine_callhook("__err")?.type !== "error") return fail(`error ${i}`);
      if (vm.script_engine_callhook("__pcall") !== undefined) return fail(`pcall ${i}`);
    }
    if (vm.script_engine_callhook("__ok") !== undefined) fail("VM broken after the exceptions");
    if (errors.length !== 800) fail(`error lines ${errors.length}`);
  });

  check("many yields and resumes", (fail) => {
    vm.setCallbacks({});
    vm.script_engine_init("function __loop() for i = 1, 2000 do local p, n = coroutine.yield('a.b', 'x') end end");
    let r = vm.script_engine_callhook("__loop");
    let n = 0;
    const reply = new Uint8Array([1, 2, 3]);
    while (r?.type === "yield") {
      n++;
      r = vm.script_engine_resume(r.threadRef, reply);
    }
    if (r !== undefined || n !== 2000) fail(`ended with ${JSON.stringify(r)} after ${n} yields`);
  });
  return results;
}
