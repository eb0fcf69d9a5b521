// The package container: parsing a package into records and file bytes, and
// the page-wide store of mounted packages.
import { gunzip, type GunzipEngine } from "./gunzip";

export type ItemRecord = Record<string, any>;
export type FolderRecord = Record<string, any>;

export interface PackageHeader {
  root: string;
  type?: string;
  rootFolder?: string;
  metadataSize: number;
  foldersSize: number;
  [key: string]: unknown;
}

export interface ParsedPackage {
  header: PackageHeader;
  rootItem: ItemRecord;
  metadata: Record<string, ItemRecord>;
  folders: FolderRecord[];
  files: Map<string, Uint8Array>;
  /** The decompressed body; every entry of `files` is a view of it. */
  body: Uint8Array;
  /** Start of the data region in `body`. */
  dataOffset: number;
}

export interface PackageFile {
  blob: Blob;
  hash?: string;
  itemName?: string;
  itemType?: string;
  mimeType?: string;
}

export class PackageError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PackageError";
  }
}

/** Upper bound on record copies in the expanded link tree of the root. */
export const MaxExpandedRecords = 100000;

const decoder = new TextDecoder("utf-8", { fatal: false });

function parseJson(bytes: Uint8Array, what: string): any {
  const text = decoder.decode(bytes);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new PackageError(`Invalid JSON in package ${what}: ${(e as Error).message}`);
  }
}

function isCount(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
}

export interface ParseOptions {
  gunzip?: GunzipEngine;
}

/**
 * Parses a whole package (bytes or a Blob) and prefixes its ids: items become
 * "{prefix}/{id}", folders "{prefix}:{id}". Files are views of the body.
 */
export async function parsePackage(
  blob: Blob | ArrayBuffer | Uint8Array,
  prefix: string,
  options: ParseOptions = {},
): Promise<ParsedPackage> {
  // The whole package is read into memory: decompressing from memory is
  // faster than from a Blob's stream.
  const input =
    blob instanceof ArrayBuffer ? new Uint8Array(blob) : blob instanceof Uint8Array ? blob : new Uint8Array(await blob.arrayBuffer());
  const size = input.length;

  // The 8 magic bytes are not checked.
  if (size < 12) throw new PackageError(`Package is truncated: ${size} bytes, less than the 12 of magic and header length`);
  const headerLength = new DataView(input.buffer, input.byteOffset + 8, 4).getInt32(0, true);
  if (headerLength < 0) throw new PackageError(`Invalid package header length ${headerLength}: negative`);
  if (12 + headerLength > size) {
    throw new PackageError(`Package header is truncated: header length ${headerLength} exceeds the ${size - 12} bytes after it`);
  }
  const header = parseJson(input.subarray(12, 12 + headerLength), "header") as PackageHeader;
  if (!header || typeof header !== "object" || Array.isArray(header)) throw new PackageError("Package header is not a JSON object");
  if (typeof header.root !== "string") throw new PackageError("Package header has no root id");
  if (!isCount(header.metadataSize) || !isCount(header.foldersSize)) {
    throw new PackageError(`Package header has invalid sizes: metadataSize ${header.metadataSize}, foldersSize ${header.foldersSize}`);
  }
  header.root = `${prefix}/${header.root}`;

  const compressed = input.subarray(12 + headerLength);
  let body: Uint8Array;
  try {
    body = await gunzip(compressed, options.gunzip);
  } catch (e) {
    throw new PackageError(`Package body cannot be decompressed: ${(e as Error).message}`);
  }

  const D = header.metadataSize + header.foldersSize;
  if (D > body.length) {
    throw new PackageError(
      `Package body of ${body.length} bytes is shorter than its metadata (${header.metadataSize}) and folders (${header.foldersSize})`,
    );
  }
  const rawMetadata = parseJson(body.subarray(0, header.metadataSize), "metadata");
  if (!rawMetadata || typeof rawMetadata !== "object" || Array.isArray(rawMetadata)) {
    throw new PackageError("Package metadata is not a JSON object");
  }
  const metadata: Record<string, ItemRecord> = {};
  for (const key of Object.keys(rawMetadata)) {
    const record = rawMetadata[key];
    if (!record || typeof record !== "object") throw new PackageError(`Package record ${key} is not an object`);
    const id = `${prefix}/${key}`;
    if (!record.folder || typeof record.folder !== "object") throw new PackageError(`Package record ${key} has no folder`);
    if (!Array.isArray(record.links)) throw new PackageError(`Package record ${key} has no links`);
    record._id = id;
    record.folder._id = `${prefix}:${record.folder._id}`;
    for (const link of record.links) {
      if (!link || typeof link !== "object") throw new PackageError(`Package record ${key} has an invalid link`);
      link.to = `${prefix}/${link.to}`;
    }
    metadata[id] = record;
  }

  const folders = parseJson(body.subarray(header.metadataSize, D), "folders");
  if (!Array.isArray(folders)) throw new PackageError("Package folders are not a JSON array");

  const files = new Map<string, Uint8Array>();
  const dataLength = body.length - D;
  for (const id of Object.keys(metadata)) {
    const record = metadata[id];
    const filesize = record.filesize;
    if (!filesize) continue;
    const offset = record.packageFileOffset ?? 0;
    if (!isCount(filesize) || !isCount(offset)) {
      throw new PackageError(`Package record ${id} has an invalid file range: offset ${offset}, size ${filesize}`);
    }
    if (offset + filesize > dataLength) {
      throw new PackageError(
        `File of ${id} (offset ${offset}, size ${filesize}) runs past the end of the data region (${dataLength} bytes)`,
      );
    }
    files.set(id, body.subarray(D + offset, D + offset + filesize));
  }

  const rootRecord = metadata[header.root];
  if (!rootRecord) throw new PackageError(`Package has no record for its root item ${header.root}`);
  const rootItem = expandLinks(rootRecord, metadata);

  return { header, rootItem, metadata, folders, files, body, dataOffset: D };
}

/** Deep copy of JSON data (records read from a package); faster than structuredClone. */
export function copyJson<T>(value: T): T {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) {
    const out = new Array(value.length);
    for (let i = 0; i < value.length; i++) out[i] = copyJson(value[i]);
    return out as T;
  }
  const out: Record<string, unknown> = {};
  for (const key in value) {
    const v = copyJson((value as Record<string, unknown>)[key]);
    // A "__proto__" key from JSON is plain data: keep it an own property.
    if (key === "__proto__") Object.defineProperty(out, key, { value: v, enumerable: true, writable: true, configurable: true });
    else out[key] = v;
  }
  return out as T;
}

/**
 * Gives every link of a copy of `root` an `item`: a deep copy of its target,
 * expanded the same way, so each path through the links has its own copies.
 * A link back to a record already on the current path is left without `item`,
 * which ends the expansion of a cycle.
 */
export function expandLinks(root: ItemRecord, metadata: Record<string, ItemRecord>): ItemRecord {
  const top = copyJson(root);
  let copies = 1;
  // Each frame: a record copy, the ids on the path to it, the next link to visit.
  const stack: { record: ItemRecord; path: Set<string>; next: number }[] = [
    { record: top, path: new Set([top._id]), next: 0 },
  ];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const links = frame.record.links as ItemRecord[];
    if (frame.next >= links.length) {
      stack.pop();
      continue;
    }
    const link = links[frame.next++];
    if (frame.path.has(link.to)) continue;
    const target = metadata[link.to];
    if (!target) throw new PackageError(`Link "${link.usage}" of ${frame.record._id} points to missing item ${link.to}`);
    if (++copies > MaxExpandedRecords) {
      throw new PackageError(`Link tree of ${top._id} expands to more than ${MaxExpandedRecords} records`);
    }
    const copy = copyJson(target);
    link.item = copy;
    const path = new Set(frame.path);
    path.add(copy._id);
    stack.push({ record: copy, path, next: 0 });
  }
  return top;
}

/**
 * How file Blobs are made from the body. V8 makes one large Blob fast and
 * many small ones slowly ("region": one Blob of the data region, files are
 * slices of it); JavaScriptCore is the other way round ("file": one Blob per
 * file). Either way a Blob is made when a file is first asked for.
 */
export type BlobMode = "region" | "file";

export function defaultBlobMode(): BlobMode {
  const ua = (globalThis as any).navigator?.userAgent;
  if (typeof ua !== "string") return "region";
  return /AppleWebKit/.test(ua) && !/Chrome\/|Chromium\/|Edg\//.test(ua) ? "file" : "region";
}

/** Page-wide store of mounted packages. */
export class PackageStore {
  items = new Map<string, ItemRecord>();
  files = new Map<string, PackageFile>();
  folders = new Map<string, FolderRecord>();
  blobMode: BlobMode = defaultBlobMode();

  addPackageToCache(prefix: string, parsed: ParsedPackage): void {
    this.items.set(prefix, parsed.rootItem);
    let dataBlob: Blob | null = null;
    const region = () => (dataBlob ??= new Blob([parsed.body.subarray(parsed.dataOffset) as Uint8Array<ArrayBuffer>]));
    for (const id of Object.keys(parsed.metadata)) {
      const record = parsed.metadata[id];
      const bytes = parsed.files.get(id);
      if (bytes) {
        const type = record.mimeType ?? "";
        let blob: Blob | null = null;
        const inBody = this.blobMode === "region" && bytes.buffer === parsed.body.buffer;
        const start = bytes.byteOffset - parsed.body.byteOffset - parsed.dataOffset;
        this.files.set(id, {
          get blob(): Blob {
            if (!blob) {
              blob = inBody
                ? region().slice(start, start + bytes.length, type)
                : new Blob([bytes as Uint8Array<ArrayBuffer>], { type });
            }
            return blob;
          },
          hash: record.hash,
          itemName: record.name,
          itemType: record.type,
          mimeType: record.mimeType,
        });
      }
      this.items.set(id, record);
    }
    for (const folder of parsed.folders) {
      folder._id = `${prefix}:${folder._id}`;
      folder.parent = `${prefix}:${folder.parent}`;
      this.folders.set(folder._id, folder);
    }
  }

  getItemFromCache(id: string): ItemRecord | undefined {
    return this.items.get(id);
  }

  getFileFromCache(id: string): PackageFile | undefined {
    return this.files.get(id);
  }

  getItems(): Map<string, ItemRecord> {
    return this.items;
  }

  getFolders(): Map<string, FolderRecord> {
    return this.folders;
  }

  getFolder(id: string): FolderRecord | undefined {
    return this.folders.get(id);
  }

  findFolder(name: string, parentId: string): FolderRecord | undefined {
    for (const folder of this.folders.values()) {
      if (folder.name === name && folder.parent === parentId) return folder;
    }
    return undefined;
  }

  findItem(name: string, folderId: string): ItemRecord | undefined {
    for (const [key, record] of this.items) {
      // The entry under a bare prefix is a package's root copy, not a stored record.
      if (record._id !== key) continue;
      if (record.name === name && record.folder?._id === folderId) return record;
    }
    return undefined;
  }

  /** Drops a mounted package: its root entry, items, files and folders. */
  removePackage(prefix: string): void {
    this.items.delete(prefix);
    for (const key of [...this.items.keys()]) if (key.startsWith(prefix + "/")) this.items.delete(key);
    for (const key of [...this.files.keys()]) if (key.startsWith(prefix + "/")) this.files.delete(key);
    for (const key of [...this.folders.keys()]) if (key.startsWith(prefix + ":")) this.folders.delete(key);
  }
}

/** The package store of the page. */
export const PackageTools = Object.assign(new PackageStore(), { parsePackage });
