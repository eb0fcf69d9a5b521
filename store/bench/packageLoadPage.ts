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
  const isize = await declaredSize(compressed);
  const t = {
    native: [] as number[],
    pako: [] as number[],
    parse: [] as number[],
    parseMount: [] as number[],
    firstFile: [] as number[],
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
    // The data region's Blob is made when the first file is asked for.
    s = performance.now();
    void store.getFileFromCache(parsed.files.keys().next().value!)!.blob.size;
    t.firstFile.push(performance.now() - s);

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
    firstFileMs: median(t.firstFile),
    repoMountMs: median(t.repo),
    all: t,
  };
}
