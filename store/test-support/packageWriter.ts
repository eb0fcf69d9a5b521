// Writes packages in the container format for tests and benchmarks (Node only).
import { createHash } from "node:crypto";
import { gzipSync } from "node:zlib";

export interface PackageSource {
  root: string;
  type?: string;
  rootFolder?: string;
  /** Records by id, in the order they are written. */
  items: Record<string, Record<string, any>>;
  folders: Record<string, any>[];
  /** File content by item id. */
  files?: Record<string, Uint8Array | string>;
  /** gzip level, default 6. */
  level?: number;
}

export interface PackageParts {
  header: Record<string, unknown>;
  headerBytes: Uint8Array;
  body: Uint8Array;
  compressed: Uint8Array;
}

const enc = new TextEncoder();

/** Builds header and body; the records get their file fields filled in. */
export function buildPackageParts(src: PackageSource): PackageParts {
  const files = src.files ?? {};
  const chunks: Uint8Array[] = [];
  let offset = 0;
  for (const [id, record] of Object.entries(src.items)) {
    record._id ??= id;
    const content = files[id];
    if (content !== undefined) {
      const bytes = typeof content === "string" ? enc.encode(content) : content;
      record.filesize = bytes.length;
      record.packageFileOffset = offset;
      record.hash = createHash("sha256").update(bytes).digest("hex");
      chunks.push(bytes);
      offset += bytes.length;
    } else if (record.filesize === undefined) {
      record.packageFileOffset = offset;
    }
  }
  const metadata = enc.encode(JSON.stringify(src.items));
  const folders = enc.encode(JSON.stringify(src.folders));
  const body = new Uint8Array(metadata.length + folders.length + offset);
  body.set(metadata, 0);
  body.set(folders, metadata.length);
  let at = metadata.length + folders.length;
  for (const c of chunks) {
    body.set(c, at);
    at += c.length;
  }
  const header = {
    root: src.root,
    type: src.type ?? src.items[src.root]?.type ?? "Project",
    rootFolder: src.rootFolder ?? src.items[src.root]?.folder?._id ?? "",
    metadataSize: metadata.length,
    foldersSize: folders.length,
  };
  const headerBytes = enc.encode(JSON.stringify(header));
  const compressed = new Uint8Array(gzipSync(body, { level: src.level ?? 6 }));
  return { header, headerBytes, body, compressed };
}

/** Assembles magic, header length, header and compressed body. */
export function assemblePackage(headerBytes: Uint8Array, compressed: Uint8Array, headerLength = headerBytes.length): Uint8Array {
  const out = new Uint8Array(12 + headerBytes.length + compressed.length);
  out.set(enc.encode("OSTRPACK"), 0);
  new DataView(out.buffer).setInt32(8, headerLength, true);
  out.set(headerBytes, 12);
  out.set(compressed, 12 + headerBytes.length);
  return out;
}

export function writePackage(src: PackageSource): Uint8Array {
  const parts = buildPackageParts(src);
  return assemblePackage(parts.headerBytes, parts.compressed);
}

/** Gzips arbitrary body bytes (for hand-made bodies in tests). */
export function gzipBody(body: Uint8Array | string): Uint8Array {
  return new Uint8Array(gzipSync(typeof body === "string" ? enc.encode(body) : body));
}

export function packageFromBody(header: Record<string, unknown>, body: Uint8Array | string): Uint8Array {
  return assemblePackage(enc.encode(JSON.stringify(header)), gzipBody(body));
}
