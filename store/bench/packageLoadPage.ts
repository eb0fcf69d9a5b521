// Runs in the page: times parse + mount of a package against gunzip of its
// body alone, with the native decompressor and with pako. Every input is in
// memory before its clock starts, as after the repository's fetch.
import { declaredSize, gunzipNative, gunzipPako } from "../gunzip";
import { PackageStore, parsePackage } from "../PackageTools";
import { QvEventEmitter } from "../QvEventEmitter";
import { QvItemRepo } from "../QvItemRepo";

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const collect = () => (globalThis as any).gc?.();

export async function run(url: string, rounds: number) {
  const pkg = new Uint8Array(await (await fetch(url)).arrayBuffer());
  const headerLength = new DataView(pkg.buffer).getInt32(8, true);
  const compressed = pkg.subarray(12 + headerLength);
  const isize = declaredSize(compressed);
  const t = {
    native: [] as number[],
    pako: [] as number[],
    parse: [] as number[],
    parseMount: [] as number[],
    fileBlobs: [] as number[],
    repo: [] as number[],
  };
  let items = 0;
  let files = 0;
  for (let r = 0; r < rounds; r++) {
    collect();
    let s = performance.now();
    await gunzipNative(compressed, isize);
    t.native.push(performance.now() - s);

    collect();
    s = performance.now();
    gunzipPako(compressed, isize);
    t.pako.push(performance.now() - s);

    collect();
    s = performance.now();
    const parsed = await parsePackage(pkg, "root");
    const parsedAt = performance.now();
    const store = new PackageStore();
    store.addPackageToCache("root", parsed);
    const end = performance.now();
    t.parse.push(parsedAt - s);
    t.parseMount.push(end - s);
    items = Object.keys(parsed.metadata).length;
    files = parsed.files.size;
    // File Blobs are made when a file is first asked for: all of them here.
    s = performance.now();
    for (const id of parsed.files.keys()) void store.getFileFromCache(id)!.blob.size;
    t.fileBlobs.push(performance.now() - s);

    collect();
    const repo = new QvItemRepo({ eventBus: new QvEventEmitter() });
    repo.packageStore = new PackageStore();
    s = performance.now();
    await repo.mountPackage(pkg);
    await Promise.all(repo.additionalLoadedItems.values());
    t.repo.push(performance.now() - s);
  }
  return {
    packageBytes: pkg.length,
    bodyBytes: isize,
    items,
    files,
    nativeMs: median(t.native),
    pakoMs: median(t.pako),
    parseMs: median(t.parse),
    parseMountMs: median(t.parseMount),
    fileBlobsMs: median(t.fileBlobs),
    blobMode: new PackageStore().blobMode,
    repoMountMs: median(t.repo),
    all: t,
  };
}

// Opened as "?auto=N", the page measures by itself and posts the result back.
const auto = new URLSearchParams((globalThis as any).location?.search ?? "").get("auto");
if (auto) {
  run("./data.pkg", Number(auto)).then(
    (r) => fetch("/result", { method: "POST", body: JSON.stringify(r) }),
    (e) => fetch("/result", { method: "POST", body: JSON.stringify({ error: String(e?.stack ?? e) }) }),
  );
}
