import ShortUniqueId from "short-unique-id";

const hex = new ShortUniqueId({ dictionary: "hex", length: 12 });

/** A new run-time id: 12 random hexadecimal digits. */
export function newId(): string {
  return hex.rnd();
}
