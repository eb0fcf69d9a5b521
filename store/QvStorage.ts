// Small asynchronous key-value store on IndexedDB (through localForage).
import localforage from "localforage";

export const StorageTypeIndexedDb = 0;
export const StorageTypeFileSystem = 1;

type Driver = Pick<LocalForage, "ready" | "keys" | "setItem" | "getItem" | "removeItem" | "clear">;

/** Keys with "/" are stored with "_" in its place. */
export function storageKey(key: string): string {
  return String(key).replace(/\//g, "_");
}

export class QvStorage {
  databaseName: string;
  collectionName: string;
  type: number;
  size: number;
  private driver: Driver | null = null;

  /** `driver` replaces the IndexedDB store (tests). */
  constructor(databaseName: string, collectionName = "data", type = StorageTypeIndexedDb, sizeMib = 1, driver?: Driver) {
    if (type !== StorageTypeIndexedDb && type !== StorageTypeFileSystem) throw new Error(`Invalid storage type: ${type}`);
    this.databaseName = databaseName;
    this.collectionName = collectionName;
    this.type = type;
    this.size = sizeMib * 1048576;
    if (driver) this.driver = driver;
  }

  /** Name of the IndexedDB database: the window's name if it has one, else "ostrel-cache". */
  static databaseNameOfPage(): string {
    const name = (globalThis as any).window?.name;
    return typeof name === "string" && name !== "" ? name : "ostrel-cache";
  }

  async init(): Promise<void> {
    if (this.type === StorageTypeFileSystem) throw new Error("The file-system storage is not available in this engine");
    if (!this.driver) {
      this.driver = localforage.createInstance({
        driver: localforage.INDEXEDDB,
        name: QvStorage.databaseNameOfPage(),
        storeName: this.collectionName,
        size: this.size,
      });
    }
    await this.driver.ready();
  }

  private async store(): Promise<Driver> {
    if (!this.driver) await this.init();
    return this.driver!;
  }

  async _keys(): Promise<string[]> {
    return (await this.store()).keys();
  }

  async _set<T>(key: string, value: T): Promise<T> {
    return (await this.store()).setItem(storageKey(key), value);
  }

  async _get(key: string, contentType?: string): Promise<any> {
    const value = await (await this.store()).getItem(storageKey(key));
    if (contentType && value instanceof ArrayBuffer) return new Blob([value], { type: contentType });
    if (contentType && value instanceof Blob && value.type !== contentType) return value.slice(0, value.size, contentType);
    return value;
  }

  async _remove(key: string): Promise<void> {
    await (await this.store()).removeItem(storageKey(key));
  }

  async _clear(): Promise<void> {
    await (await this.store()).clear();
  }
}
