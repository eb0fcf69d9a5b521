import { describe, expect, it } from "vitest";
import { QvClient } from "./QvClient";
import { eventBus } from "./QvEventEmitter";

describe("QvClient", () => {
  it("holds the shared bus, a repository and a cache of the given size", async () => {
    const client = new QvClient({ storageSize: 8 });
    await client.waitUntilReady();
    expect(client.eventBus).toBe(eventBus);
    expect(client.itemRepo.qvclient).toBe(client);
    expect(client.cache.getQuota()).toBe(8 * 1048576);
    expect(client.cache.ready).toBe(true);
    expect(client.usePublicApi).toBe(true);
    expect(new QvClient().cache.getQuota()).toBe(1024 * 1048576);
    client.setDebugMode(true);
    expect(eventBus.debugMode).toBe(true);
    client.setDebugMode(false);
    expect(client.getDownloadUrl("root/abc")).toBe("https://api.vantor.invalid/v1/items/root%2Fabc/file");
    expect(client.getDownloadUrl("root/abc", 2)).toBe("https://api.vantor.invalid/v1/items/root%2Fabc/file?lod=2");
  });
});
