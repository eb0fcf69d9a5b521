// Decompression of the package body: one gzip member into one buffer sized by
// the member's trailer. The native DecompressionStream is used where the page
// has it; pako serves elsewhere and names the cause when the native one fails.
import { Inflate } from "pako";

/** Largest expansion deflate can reach (about 1032:1), with slack for the header. */
const MAX_RATIO = 1040;

export type GunzipInput = Uint8Array | Blob;

export type GunzipEngine = "auto" | "native" | "pako";

export class GunzipError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "GunzipError";
  }
}

async function bytesOf(input: GunzipInput, start: number, end: number): Promise<Uint8Array> {
  if (input instanceof Uint8Array) return input.subarray(start, end);
  return new Uint8Array(await input.slice(start, end).arrayBuffer());
}

function sizeOf(input: GunzipInput): number {
  return input instanceof Uint8Array ? input.length : input.size;
}

/**
 * Checks the member's header bytes and returns the uncompressed size that its
 * trailer declares, refusing sizes that no deflate stream of this length can
 * produce, so that the output buffer can be allocated once and safely.
 */
export async function declaredSize(input: GunzipInput): Promise<number> {
  const n = sizeOf(input);
  if (n < 2) throw new GunzipError("body is not gzip data: unexpected end of file");
  const head = await bytesOf(input, 0, Math.min(n, 3));
  if (head[0] !== 0x1f || head[1] !== 0x8b) throw new GunzipError("body is not gzip data: incorrect header check");
  if (n < 3 || head[2] !== 8) throw new GunzipError("body is not gzip data: unknown compression method");
  if (n < 18) throw new GunzipError("gzip body is truncated: unexpected end of file");
  const tail = await bytesOf(input, n - 4, n);
  const isize = (tail[0] | (tail[1] << 8) | (tail[2] << 16) | (tail[3] << 24)) >>> 0;
  if (isize > n * MAX_RATIO) {
    throw new GunzipError(
      `gzip trailer declares ${isize} bytes, impossible for ${n} compressed bytes: the body is truncated or damaged (incorrect length check)`,
    );
  }
  return isize;
}

/** pako into one buffer of the declared size; any output beyond it is an error. */
export function gunzipPako(input: Uint8Array, isize: number): Uint8Array {
  const inflate = new Inflate({ chunkSize: isize + 1 });
  let out: Uint8Array | null = null;
  inflate.onData = (chunk: any) => {
    if (out) throw new GunzipError("gzip body is longer than its trailer declares: incorrect length check");
    out = chunk as Uint8Array;
  };
  inflate.push(input, true);
  if (inflate.err) throw new GunzipError(`gzip body is invalid: ${inflate.msg || "error " + inflate.err}`);
  if (!(inflate as any).ended) throw new GunzipError("gzip body is truncated: unexpected end of file");
  const result: Uint8Array = out ?? new Uint8Array(0);
  if (result.length !== isize) throw new GunzipError("gzip body does not match its trailer: incorrect length check");
  return result;
}

export function hasNativeGunzip(): boolean {
  return typeof (globalThis as any).DecompressionStream === "function";
}

function streamOf(input: GunzipInput): ReadableStream<Uint8Array> {
  if (!(input instanceof Uint8Array)) return input.stream() as ReadableStream<Uint8Array>;
  const step = 1 << 20;
  let pos = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (pos >= input.length) {
        controller.close();
        return;
      }
      controller.enqueue(input.subarray(pos, Math.min(pos + step, input.length)));
      pos += step;
    },
  });
}

/** The native decompressor, filling one preallocated buffer. */
export async function gunzipNative(input: GunzipInput, isize: number): Promise<Uint8Array> {
  const out = new Uint8Array(isize);
  const ds = new (globalThis as any).DecompressionStream("gzip") as TransformStream<Uint8Array, Uint8Array>;
  const reader = streamOf(input).pipeThrough(ds).getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (at + value.length > isize) {
      await reader.cancel().catch(() => {});
      throw new GunzipError("gzip body is longer than its trailer declares: incorrect length check");
    }
    out.set(value, at);
    at += value.length;
  }
  if (at !== isize) throw new GunzipError("gzip body does not match its trailer: incorrect length check");
  return out;
}

/**
 * Decompresses one gzip member. With "auto" the native decompressor runs when
 * present; when it fails, pako runs on the same bytes so that the error names
 * the cause (the native one only says that the data is invalid).
 */
export async function gunzip(input: GunzipInput, engine: GunzipEngine = "auto"): Promise<Uint8Array> {
  const isize = await declaredSize(input);
  const useNative = engine === "native" || (engine === "auto" && hasNativeGunzip());
  if (!useNative) return gunzipPako(await bytesOf(input, 0, sizeOf(input)), isize);
  try {
    return await gunzipNative(input, isize);
  } catch (nativeError) {
    if (nativeError instanceof GunzipError) throw nativeError;
    // pako either names the fault or, should it accept the data, serves the result.
    return gunzipPako(await bytesOf(input, 0, sizeOf(input)), isize);
  }
}
