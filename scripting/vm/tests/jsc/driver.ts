// Runs the table of Lua programs in a JavaScript engine shell (JavaScriptCore's
// jsc), bundled by run.mjs. Prints one line per failing case and a summary.
import { createLuaVm } from "../../LuaVm";
import { runCase, type CasesDoc } from "../runCases";
import doc from "../cases.json";
import { runExtraChecks } from "./extra";
import { runCorpus } from "../corpus";
import corpusTexts from "vm-corpus-texts";

declare const print: (s: string) => void;
const out = (s: string) => (typeof print === "function" ? print(s) : console.log(s));

async function main() {
  const vm = await createLuaVm();
  let passed = 0;
  let failed = 0;
  for (const c of (doc as CasesDoc).cases) {
    const failures = runCase(vm, doc as CasesDoc, c);
    if (failures.length) {
      failed++;
      out(`FAIL ${c.name}`);
      for (const f of failures) out(`  ${f}`);
    } else {
      passed++;
    }
  }
  const corpus = corpusTexts && corpusTexts.harness ? runCorpus(vm, corpusTexts) : [];
  if (!corpus.length) out("corpus skipped: the Debian packages lua-unit, lua-dkjson, lua-messagepack are missing");
  for (const [name, failures] of [...runExtraChecks(vm), ...corpus]) {
    if (failures.length) {
      failed++;
      out(`FAIL ${name}`);
      for (const f of failures) out(`  ${f}`);
    } else {
      passed++;
    }
  }
  out(`jsc: ${passed} passed, ${failed} failed`);
}

main().catch((e) => out(`jsc: driver error ${e && e.stack ? e.stack : e}`));
