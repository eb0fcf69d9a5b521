// Access to the item type catalogue (the authoring service's type definitions),
// a data file shared with the vantor tool. All engine code reads the
// catalogue through this module.
import catalogue from "./catalogue/datatypes.json";

export interface Datatype {
  _id?: string;
  name: string;
  contentTypes?: string[];
  fields?: Record<string, any>[];
  fieldSets?: Record<string, any>[];
  inherits?: string;
  recursiveLoadStopsHere?: boolean;
  updateRequiresThumbRefresh?: boolean;
  [key: string]: unknown;
}

export const datatypes: Datatype[] = catalogue as Datatype[];

/**
 * The catalogue entry of that name (none if absent) with `fields` and
 * `fieldSets` defaulted; with `solveInheritance` the base type's fields and
 * field sets come first.
 */
export function getDatatypeByName(name: string, solveInheritance = false, seen = new Set<string>()): Datatype | undefined {
  const found = datatypes.find((d) => d.name === name);
  if (!found) return undefined;
  const entry: Datatype = { ...found, fields: found.fields ?? [], fieldSets: found.fieldSets ?? [] };
  if (solveInheritance && entry.inherits && !seen.has(name)) {
    seen.add(name);
    const base = getDatatypeByName(entry.inherits, true, seen);
    if (base) {
      entry.fields = [...base.fields!, ...entry.fields!];
      entry.fieldSets = [...base.fieldSets!, ...entry.fieldSets!];
    }
  }
  return entry;
}
