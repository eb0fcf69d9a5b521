// Decompression of the package body: one gzip member into one buffer sized by
// the member's trailer. The native DecompressionStream is used where the page
// has it; pako serves elsewhere and names the cause when the native one fails.
import { Inflate } from "pako";

/** Largest expansion deflate can reach (about 1032:1), with slack for the header. */
const MAX_RATIO = 1040;

export type GunzipEngine = "auto" | "native" | "pako";

export class GunzipError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "GunzipError";
  }
}

/**
 * Checks the member's header bytes and returns the uncompressed size that its
 * trailer declares, refusing sizes that no deflate stream of this length can
 * produce, so that the output buffer can be allocated once and safely.
 */
export function declaredSize(input: Uint8Array): number {
  const n = input.length;
  if (n < 2) throw new GunzipError("body is not gzip data: unexpected end of file");
  if (input[0] !== 0x1f || input[1] !== 0x8b) throw new GunzipError("body is not gzip data: incorrect header check");
  if (n < 3 || input[2] !== 8) throw new GunzipError("body is not gzip data: unknown compression method");
  if (n < 18) throw new GunzipError("gzip body is truncated: unexpected end of file");
  const isize = new DataView(input.buffer, input.byteOffset + n - 4, 4).getUint32(0, true);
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

function streamOf(input: Uint8Array): ReadableStream<Uint8Array> {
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
export async function gunzipNative(input: Uint8Array, isize: number): Promise<Uint8Array> {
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
export async function gunzip(input: Uint8Array, engine: GunzipEngine = "auto"): Promise<Uint8Array> {
  const isize = declaredSize(input);
  const useNative = engine === "native" || (engine === "auto" && hasNativeGunzip());
  if (!useNative) return gunzipPako(input, isize);
  try {
    return await gunzipNative(input, isize);
  } catch (nativeError) {
    if (nativeError instanceof GunzipError) throw nativeError;
    // pako either names the fault or, should it accept the data, serves the result.
    return gunzipPako(input, isize);
  }
}
