// Item states, loading states and level-of-detail modes.

export const ItemStateError = -2;
export const ItemStateDestroyed = -1;
export const ItemStateNone = 0;
export const ItemStateInstantiated = 1;
export const ItemStateCreated = 2;
export const ItemStateAlive = 3;
export const ItemStateFinished = 4;

const stateNames: Record<number, string> = {
  [-2]: "Error",
  [-1]: "Destroyed",
  0: "None",
  1: "Instantiated",
  2: "Created",
  3: "Alive",
  4: "Finished",
};

export function itemStateToString(state: number): string {
  return stateNames[state] ?? "<unknown(" + state + ")>";
}

/** Loading states reported to the loading manager. */
export const QvLoadingState = {
  NONE: 0,
  CREATED: 1,
  LOADING: 2,
  LOADED: 3,
  IMPORTING: 4,
  DONE: 5,
} as const;

export const LodModeLowestThenHighest = 0;
export const LodModeOnlyLowestLod = 1;
export const LodModeOnlyHighestLod = 2;
export const LodModeStartLowAndIncrement = 3;

export const ItemVisibility = { Draft: 0, Private: 1, NotListed: 2, Public: 3 } as const;
