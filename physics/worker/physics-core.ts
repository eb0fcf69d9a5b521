// The physics worker's message handling and simulation loop around the
// WebAssembly world. The world addresses bodies, constraints and vehicles by
// integer handles; this shell keeps the page's string ids, the descriptions
// received and the owner ids, and turns the world's flat result streams into
// the records the page expects.
import type { PhysicsModule } from "@wasm/physics";

export type Post = (message: unknown, transfer?: Transferable[]) => void;

export interface Logger {
  log(line: string): void;
  warn(line: string, error?: unknown): void;
  error(line: string, error?: unknown): void;
}

export interface Vector3 {
  x: number;
  y: number;
  z: number;
}
export interface Quaternion extends Vector3 {
  w: number;
}

type Description = Record<string, any>;

interface BodyEntry {
  handle: number;
  data: Description;
  type: "rigidBody" | "volumeSoftBody" | "ghostObject";
}

interface ConstraintEntry {
  handle: number;
  data: Description;
}

interface VehicleEntry {
  handle: number;
  data: Description;
  chassis: number;
}

export const FixedTimeStep = 1 / 60;

// Codes shared with the world's C interface.
const ShapeCodes: Record<string, number> = {
  box: 0, bbox: 1, sphere: 2, bsphere: 3, cylinder: 4, bcylinder: 5, cone: 6,
  mesh: 7, customMesh: 7, convexHull: 8, customConvexHull: 8,
};
const enum Kind { Rigid = 0, Soft = 1, Ghost = 2 }
const enum Status { Ok = 0, Unknown = 1, Refused = 2 }
const VectorProps: Record<string, number> = {
  setLinearFactor: 0, setLinearVelocity: 1, setAngularFactor: 2, setAngularVelocity: 3, applyTorque: 4,
};
const ScalarProps: Record<string, number> = {
  setRollingFriction: 0, setFriction: 1, setSpinningFriction: 2, setRestitution: 3,
};
const FlagProps: Record<string, number> = {
  watchCollisions: 0, reportContactPoints: 1, filterPotentialCollisions: 2,
  watchLinearVelocity: 3, watchAngularVelocity: 4,
};
const WheelProps: Record<string, number> = { steerVehicle: 0, brakeVehicle: 1, accelerateVehicle: 2 };
const JointTypes: Record<string, number> = { pointToPoint: 0, hinge: 1, slider: 2, coneTwist: 3 };

// Slots of a body description in the world's scratch block.
const Slot = {
  ShapeType: 0, Size: 1, Min: 4, Max: 7, Center: 10, BaseCenter: 13, Radius: 16, Height: 17,
  Position: 18, Rotation: 21, Mass: 25, Margin: 26, Restitution: 27, Friction: 28,
  RollingFriction: 29, SpinningFriction: 30, Pressure: 31, LinearFactor: 32, LinearVelocity: 35,
  AngularFactor: 38, AngularVelocity: 41, Group: 44, Mask: 45, OriginalLength: 46, Flags: 47,
} as const;
const WheelDoubles = 14;
const MaxWheels = Math.floor(4096 / WheelDoubles);

const KindNames = ["rigid body", "soft body", "ghost object"];

function num(v: unknown): number {
  return typeof v === "number" ? v : typeof v === "boolean" ? Number(v) : NaN;
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class PhysicsWorkerCore {
  running = false;
  paused = false;
  userPaused = false;
  debugMode = 0;
  softBodies = true;

  readonly bodies = new Map<string, BodyEntry>();
  readonly constraints = new Map<string, ConstraintEntry>();
  readonly vehicles = new Map<string, VehicleEntry>();

  // Per handle: the page's id and the owner node id (bodies only).
  private handleIds: (string | undefined)[] = [];
  private handleOwners: (string | null)[] = [];
  private nextHandle = 1;
  private freeHandles: number[] = [];
  private lastTick: number | undefined;

  private readonly m: PhysicsModule;
  private readonly scratch: number;
  private readonly present: number;

  constructor(module: PhysicsModule, private readonly post: Post, private readonly logger: Logger = console) {
    this.m = module;
    this.scratch = module._pw_scratch() >> 3;
    this.present = module._pw_present();
    module._pw_init(1);
  }

  // Handles one page message; unknown types and failures are logged.
  handleMessage(message: { type?: unknown; data?: any } | null | undefined): void {
    const type = message && typeof message === "object" ? message.type : undefined;
    const handler = typeof type === "string" && Object.hasOwn(this.handlers, type) ? this.handlers[type] : undefined;
    if (!handler) {
      this.logger.warn(`[PHYSICS]: Unknown message type: ${String(type)}`);
      return;
    }
    try {
      handler.call(this, message!.data, type as string);
    } catch (error) {
      this.logger.error(`[PHYSICS]: exception while executing: ${type as string}`, error);
    }
  }

  // One timer tick at `now` seconds: simulates the time since the previous
  // tick while running; a pause never produces a catch-up step afterwards.
  tick(now: number): void {
    const last = this.lastTick ?? now;
    this.lastTick = now;
    if (!this.running || this.paused || this.userPaused) return;
    this.simulate(Math.max(0, now - last));
    if (this.debugMode !== 0) this.postDebug();
  }

  // Steps the world by dt seconds and posts the result record as "data".
  simulate(dt: number): void {
    const m = this.m;
    const ptr = m._pw_step(dt) >> 2;
    const t = m._pw_timing() >> 3;
    const f64 = m.HEAPF64;
    const timing = {
      steps: f64[t], timeCalculated: f64[t + 1], timeLeft: f64[t + 2], totalTime: f64[t + 3], alpha: f64[t + 4],
    };
    const transfer: Transferable[] = [];
    const i32 = m.HEAP32;
    const f32 = m.HEAPF32;
    const objects: unknown[] = [];
    const vehicles: unknown[] = [];
    let collisions: unknown[] = [];
    let at = ptr + 3;
    at = this.readObjects(i32, f32, at, i32[ptr], objects, transfer);
    at = this.readVehicles(i32, f32, at, i32[ptr + 1], vehicles);
    try {
      collisions = this.readCollisions(i32, f32, at, i32[ptr + 2]);
    } catch (error) {
      this.logger.error(`[PHYSICS] Error processing collisions: ${describe(error)}`);
    }
    this.post({ type: "data", data: { objects, collisions, vehicles, timing } }, transfer);
  }

  private readObjects(i32: Int32Array, f32: Float32Array, at: number, count: number, out: unknown[], transfer: Transferable[]): number {
    const ids = this.handleIds;
    for (let k = 0; k < count; k++) {
      const kind = i32[at];
      const handle = i32[at + 1];
      if (kind === 0) {
        const flags = i32[at + 2];
        const record: Record<string, unknown> = {
          id: ids[handle],
          type: "rigidBodyUpdate",
          position: { x: f32[at + 3], y: f32[at + 4], z: f32[at + 5] },
          rotation: { x: f32[at + 6], y: f32[at + 7], z: f32[at + 8], w: f32[at + 9] },
        };
        at += 10;
        if (flags & 1) {
          record.linearVelocity = { x: f32[at], y: f32[at + 1], z: f32[at + 2] };
          at += 3;
        }
        if (flags & 2) {
          record.angularVelocity = { x: f32[at], y: f32[at + 1], z: f32[at + 2] };
          at += 3;
        }
        out.push(record);
      } else if (kind === 1) {
        const length = i32[at + 2];
        at += 3;
        try {
          const p = this.m._pw_soft_positions(handle) >> 2;
          const n = this.m._pw_soft_normals(handle) >> 2;
          const positions = this.m.HEAPF32.slice(p, p + length);
          const normals = this.m.HEAPF32.slice(n, n + length);
          transfer.push(positions.buffer, normals.buffer);
          out.push({ id: ids[handle], type: "softBodyUpdate", positions, normals });
        } catch (error) {
          this.logger.error(`[PHYSICS] Error processing soft body: ${describe(error)}`);
        }
      } else {
        const n = i32[at + 2];
        const bodies: (string | null)[] = [];
        for (let j = 0; j < n; j++) bodies.push(ids[i32[at + 3 + j]] ?? null);
        at += 3 + n;
        out.push({ id: ids[handle], type: "ghostObjectCollision", bodies });
      }
    }
    return at;
  }

  private readVehicles(i32: Int32Array, f32: Float32Array, at: number, count: number, out: unknown[]): number {
    for (let k = 0; k < count; k++) {
      const handle = i32[at];
      const speed = f32[at + 1];
      const position = { x: f32[at + 2], y: f32[at + 3], z: f32[at + 4] };
      const rotation = { x: f32[at + 5], y: f32[at + 6], z: f32[at + 7], w: f32[at + 8] };
      const wheelCount = i32[at + 9];
      at += 10;
      const wheels = [];
      for (let w = 0; w < wheelCount; w++, at += 7) {
        wheels.push({
          position: { x: f32[at], y: f32[at + 1], z: f32[at + 2] },
          rotation: { x: f32[at + 3], y: f32[at + 4], z: f32[at + 5], w: f32[at + 6] },
        });
      }
      out.push({ id: this.handleIds[handle], type: "vehicleUpdate", speed, wheels, position, rotation });
    }
    return at;
  }

  private readCollisions(i32: Int32Array, f32: Float32Array, at: number, count: number): unknown[] {
    const out: unknown[] = [];
    const ids = this.handleIds;
    const v = (i: number) => ({ x: f32[i], y: f32[i + 1], z: f32[i + 2] });
    for (let k = 0; k < count; k++) {
      const manifoldIndex = i32[at];
      const object1 = { id: ids[i32[at + 1]] ?? null, velocity: v(at + 3) };
      const object2 = { id: ids[i32[at + 2]] ?? null, velocity: v(at + 6) };
      const withPoints = i32[at + 9] !== 0;
      const contacts = i32[at + 10];
      at += 11;
      let contactPoints: number | unknown[] = contacts;
      if (withPoints) {
        const points = [];
        for (let c = 0; c < contacts; c++, at += 13) {
          points.push({
            distance: f32[at],
            object1: { worldPos: v(at + 1), localPos: v(at + 4) },
            object2: { worldPos: v(at + 7), localPos: v(at + 10) },
          });
        }
        contactPoints = points;
      }
      out.push({ manifoldIndex, object1, object2, contactPoints });
    }
    return out;
  }

  private postDebug(): void {
    const n = this.m._pw_debug_floats();
    const v = this.m._pw_debug_vertices() >> 2;
    const c = this.m._pw_debug_colors() >> 2;
    const vertices = n > 0 ? this.m.HEAPF32.slice(v, v + n) : new Float32Array(0);
    const colors = n > 0 ? this.m.HEAPF32.slice(c, c + n) : new Float32Array(0);
    this.post({ type: "debug", data: { vertices, colors } }, [vertices.buffer, colors.buffer]);
  }

  // --- bodies -------------------------------------------------------------

  private allocHandle(id: string, ownerId: string | null): number {
    const handle = this.freeHandles.pop() ?? this.nextHandle++;
    this.handleIds[handle] = id;
    this.handleOwners[handle] = ownerId;
    return handle;
  }

  private freeHandle(handle: number): void {
    if (this.handleIds[handle] === undefined) return;
    this.handleIds[handle] = undefined;
    this.handleOwners[handle] = null;
    this.freeHandles.push(handle);
  }

  private refuse(kind: Kind, id: unknown, why: string): void {
    this.logger.warn(`[PHYSICS] Refused ${KindNames[kind]} ${String(id)}: ${why}`);
  }

  private addBody(kind: Kind, data: Description): void {
    const id = data?.id;
    if (!data || typeof data !== "object" || typeof id !== "string" || id === "") {
      this.refuse(kind, id, "the description needs an id");
      return;
    }
    if (this.bodies.has(id)) {
      this.refuse(kind, id, "id already in use");
      return;
    }
    let shapeCode = 0;
    if (kind !== Kind.Soft) {
      const shapeType = data.type;
      if (!Object.hasOwn(ShapeCodes, String(shapeType))) {
        this.logger.warn(`[PHYSICS] Unknown shape: ${String(shapeType)}`);
        return;
      }
      shapeCode = ShapeCodes[shapeType];
    }
    const m = this.m;
    const s = this.scratch;
    const f64 = m.HEAPF64;
    const present = m.HEAPU8;
    present.fill(0, this.present, this.present + 48);
    f64[s + Slot.ShapeType] = shapeCode;
    const put = (slot: number, value: unknown) => {
      if (value === undefined || value === null) return;
      f64[s + slot] = num(value);
      present[this.present + slot] = 1;
    };
    const putVec = (slot: number, value: any, w = false) => {
      if (value === undefined || value === null) return;
      const ok = typeof value === "object";
      f64[s + slot] = ok ? num(value.x) : NaN;
      f64[s + slot + 1] = ok ? num(value.y) : NaN;
      f64[s + slot + 2] = ok ? num(value.z) : NaN;
      if (w) f64[s + slot + 3] = ok ? num(value.w) : NaN;
      present[this.present + slot] = 1;
    };
    putVec(Slot.Size, data.size);
    putVec(Slot.Min, data.min);
    putVec(Slot.Max, data.max);
    putVec(Slot.Center, data.center);
    putVec(Slot.BaseCenter, data.baseCenter);
    put(Slot.Radius, data.radius);
    put(Slot.Height, data.height);
    putVec(Slot.Position, data.position);
    putVec(Slot.Rotation, data.rotation, true);
    put(Slot.Mass, data.mass);
    put(Slot.Margin, data.margin);
    put(Slot.Restitution, data.restitution);
    put(Slot.Friction, data.friction);
    put(Slot.RollingFriction, data.rollingFriction);
    put(Slot.SpinningFriction, data.spinningFriction);
    put(Slot.Pressure, data.pressure);
    putVec(Slot.LinearFactor, data.linearFactor);
    putVec(Slot.LinearVelocity, data.linearVelocity);
    putVec(Slot.AngularFactor, data.angularFactor);
    putVec(Slot.AngularVelocity, data.angularVelocity);
    put(Slot.Group, data.group);
    put(Slot.Mask, data.mask);
    put(Slot.OriginalLength, data.originalAttributeArrayLen);
    f64[s + Slot.Flags] =
      (data.isKinematic ? 1 : 0) | (data.disableDeactivation ? 2 : 0) | (data.watchCollisions ? 4 : 0) |
      (data.reportContactPoints ? 8 : 0) | (data.filterPotentialCollisions ? 16 : 0) |
      (data.watchLinearVelocity ? 32 : 0) | (data.watchAngularVelocity ? 64 : 0);

    const blocks: number[] = [];
    try {
      const vertices = this.copyFloats(data.vertices, blocks);
      let indices: [number, number] = [0, 0];
      let assocStart: [number, number] = [0, 0];
      let assocSlots: [number, number] = [0, 0];
      if (kind === Kind.Soft) {
        const idx = this.copyInts(data.indices, blocks);
        if (!idx) return this.refuse(kind, id, "indices must be a list of whole numbers");
        indices = idx;
        if (data.indexAssociation !== undefined && data.indexAssociation !== null) {
          const assoc = this.copyAssociation(data.indexAssociation, blocks);
          if (!assoc) return this.refuse(kind, id, "indexAssociation must be a list of lists of whole numbers");
          [assocStart, assocSlots] = assoc;
        }
      }
      const handle = this.allocHandle(id, typeof data.ownerId === "string" ? data.ownerId : null);
      const error = m._pw_add_body(kind, handle, vertices[0], vertices[1], indices[0], indices[1],
        assocStart[0], assocStart[1], assocSlots[0], assocSlots[1]);
      if (error !== 0) {
        this.freeHandle(handle);
        return this.refuse(kind, id, m.UTF8ToString(error));
      }
      const type = kind === Kind.Rigid ? "rigidBody" : kind === Kind.Soft ? "volumeSoftBody" : "ghostObject";
      this.bodies.set(id, { handle, data, type });
    } finally {
      for (const b of blocks) m._free(b);
    }
  }

  // Copies a list of numbers into fresh world memory as floats: [pointer, count].
  private copyFloats(values: unknown, blocks: number[]): [number, number] {
    if (!values || typeof values !== "object" || typeof (values as ArrayLike<number>).length !== "number") return [0, 0];
    const list = values as ArrayLike<number>;
    if (list.length === 0) return [0, 0];
    const ptr = this.m._malloc(list.length * 4);
    blocks.push(ptr);
    const view = this.m.HEAPF32.subarray(ptr >> 2, (ptr >> 2) + list.length);
    if (list instanceof Float32Array || list instanceof Float64Array) view.set(list);
    else for (let i = 0; i < list.length; i++) view[i] = typeof list[i] === "number" ? list[i] : NaN;
    return [ptr, list.length];
  }

  private copyInts(values: unknown, blocks: number[]): [number, number] | null {
    if (!values || typeof values !== "object" || typeof (values as ArrayLike<number>).length !== "number") return null;
    const list = values as ArrayLike<number>;
    if (list.length === 0) return [0, 0];
    for (let i = 0; i < list.length; i++) {
      const v = list[i];
      if (!Number.isInteger(v) || v < -0x80000000 || v > 0x7fffffff) return null;
    }
    const ptr = this.m._malloc(list.length * 4);
    blocks.push(ptr);
    this.m.HEAP32.set(list, ptr >> 2);
    return [ptr, list.length];
  }

  // indexAssociation (per node, the original vertex slots it feeds) as a start
  // list (one entry per node plus one) and the slots.
  private copyAssociation(assoc: unknown, blocks: number[]): [[number, number], [number, number]] | null {
    if (!Array.isArray(assoc)) return null;
    const start = [0];
    const slots: number[] = [];
    for (const entry of assoc) {
      if (!entry || typeof entry !== "object" || typeof entry.length !== "number") return null;
      for (let i = 0; i < entry.length; i++) slots.push(entry[i]);
      start.push(slots.length);
    }
    const a = this.copyInts(start, blocks);
    const b = this.copyInts(slots, blocks);
    if (!a || !b) return null;
    return [a, b];
  }

  private removeBody(id: unknown): void {
    const entry = typeof id === "string" ? this.bodies.get(id) : undefined;
    if (!entry) return;
    this.m._pw_remove_body(entry.handle);
    this.bodies.delete(id as string);
    this.freeHandle(entry.handle);
    this.dropConstraintsWithout();
  }

  // The world frees the constraints of a removed body; forget them here too.
  private dropConstraintsWithout(): void {
    for (const [id, c] of this.constraints) {
      if (!this.hasLiveBody(c.data.body1) || !this.hasLiveBody(c.data.body2)) {
        this.constraints.delete(id);
        this.freeHandle(c.handle);
      }
    }
  }

  private hasLiveBody(id: unknown): boolean {
    return typeof id === "string" && this.bodies.has(id);
  }

  private body(data: any): BodyEntry | undefined {
    const id = data && typeof data === "object" ? data.id : data;
    return typeof id === "string" ? this.bodies.get(id) : undefined;
  }

  private report(status: number, type: string, id: unknown): void {
    if (status === Status.Refused) this.logger.warn(`[PHYSICS] Refused ${type} for ${String(id)}: numbers must be finite`);
  }

  private clearAll(): void {
    this.m._pw_clear();
    this.bodies.clear();
    this.constraints.clear();
    this.vehicles.clear();
    this.handleIds = [];
    this.handleOwners = [];
    this.freeHandles = [];
    this.nextHandle = 1;
  }

  // --- queries --------------------------------------------------------------

  private readHits(ptr: number, returnObjects: boolean): { object: string | null; point: Vector3; normal: Vector3 }[] {
    const i32 = this.m.HEAP32;
    const f32 = this.m.HEAPF32;
    let at = ptr >> 2;
    const n = i32[at++];
    const hits = [];
    for (let k = 0; k < n; k++, at += 7) {
      const handle = i32[at];
      hits.push({
        object: returnObjects ? (this.handleOwners[handle] ?? null) : null,
        point: { x: f32[at + 1], y: f32[at + 2], z: f32[at + 3] },
        normal: { x: f32[at + 4], y: f32[at + 5], z: f32[at + 6] },
      });
    }
    return hits;
  }

  private ray(start: any, end: any, type: unknown, returnObjects: boolean): unknown {
    const code = type === "Closest" ? 0 : type === "AllHits" ? 1 : -1;
    if (code < 0) {
      this.logger.warn(`[PHYSICS] Raycast type unknown: ${String(type)}`);
      return null;
    }
    const ptr = this.m._pw_raycast(code, num(start?.x), num(start?.y), num(start?.z), num(end?.x), num(end?.y), num(end?.z));
    if (ptr === 0) {
      this.logger.warn("[PHYSICS] Refused raycast: start and end must be finite vectors");
      return code === 0 ? null : [];
    }
    const hits = this.readHits(ptr, returnObjects);
    return code === 0 ? (hits[0] ?? null) : hits;
  }

  private sweep(start: any, end: any, shape: any, returnObjects: boolean): unknown {
    if (shape?.type !== "Sphere") {
      this.logger.warn(`[PHYSICS] Convex sweep shape type unknown: ${String(shape?.type)}`);
      return null;
    }
    const radius = shape.radius === undefined ? 1.0 : num(shape.radius);
    const ptr = this.m._pw_sweep(radius, num(start?.x), num(start?.y), num(start?.z), num(end?.x), num(end?.y), num(end?.z));
    if (ptr === 0) {
      this.logger.warn("[PHYSICS] Refused convex sweep: start, end and radius must be finite, the radius positive");
      return null;
    }
    return this.readHits(ptr, returnObjects)[0] ?? null;
  }

  private many<T>(starts: unknown, ends: unknown, one: (s: unknown, e: unknown) => T): T[] {
    const a = Array.isArray(starts) ? starts : [];
    const b = Array.isArray(ends) ? ends : [];
    const out: T[] = [];
    for (let i = 0; i < a.length; i++) out.push(one(a[i], b[i]));
    return out;
  }

  // --- message table ----------------------------------------------------------

  private readonly handlers: Record<string, (this: PhysicsWorkerCore, data: any, type: string) => void> = {
    setDebugMode(mode) {
      const value = Number.isInteger(mode) ? mode : 0;
      this.debugMode = value;
      this.m._pw_set_debug_mode(value);
    },
    reset(softBodies) {
      this.running = this.paused = this.userPaused = false;
      this.clearAll();
      this.softBodies = !!softBodies;
      this.m._pw_reset(this.softBodies ? 1 : 0);
      this.m._pw_set_debug_mode(this.debugMode);
    },
    start() {
      this.running = true;
      this.paused = this.userPaused = false;
      this.m._pw_reset_total_time();
    },
    stop() {
      this.running = this.paused = this.userPaused = false;
    },
    pause() {
      if (this.running) this.paused = true;
    },
    resume() {
      if (this.running) this.paused = false;
    },
    userPause() {
      if (this.running) this.userPaused = true;
    },
    userResume() {
      if (this.running) this.userPaused = false;
    },
    setGravity(g) {
      if (!this.m._pw_set_gravity(num(g?.x), num(g?.y), num(g?.z)))
        this.logger.warn("[PHYSICS] Refused setGravity: numbers must be finite");
    },
    clear() {
      this.clearAll();
    },
    resetBody(data) {
      const b = this.body(data);
      if (b) this.m._pw_reset_body(b.handle);
    },
    raycast(data) {
      const result = this.ray(data?.startVector, data?.endVector, data?.type, !!data?.returnObjects);
      this.post({ type: "raycastResult", id: data?.id, data: result });
    },
    raycastMany(data) {
      const result = this.many(data?.startVectors, data?.endVectors, (s, e) => this.ray(s, e, data?.type, !!data?.returnObjects));
      this.post({ type: "raycastResult", id: data?.id, data: result });
    },
    convexSweepTest(data) {
      const result = this.sweep(data?.startVector, data?.endVector, data?.shape, !!data?.returnObjects);
      this.post({ type: "convexSweepTestResult", id: data?.id, data: result });
    },
    convexSweepTestMany(data) {
      const result = this.many(data?.startVectors, data?.endVectors, (s, e) => this.sweep(s, e, data?.shape, !!data?.returnObjects));
      this.post({ type: "convexSweepTestResult", id: data?.id, data: result });
    },
    setLinearFactor(data, type) {
      this.vectorMessage(data, type);
    },
    setLinearVelocity(data, type) {
      this.vectorMessage(data, type);
    },
    setAngularFactor(data, type) {
      this.vectorMessage(data, type);
    },
    setAngularVelocity(data, type) {
      this.vectorMessage(data, type);
    },
    applyTorque(data, type) {
      this.vectorMessage(data, type);
    },
    setRollingFriction(data, type) {
      this.scalarMessage(data, type);
    },
    setFriction(data, type) {
      this.scalarMessage(data, type);
    },
    setSpinningFriction(data, type) {
      this.scalarMessage(data, type);
    },
    setRestitution(data, type) {
      this.scalarMessage(data, type);
    },
    applyForce(data, type) {
      this.applyMessage(data, type);
    },
    applyImpulse(data, type) {
      this.applyMessage(data, type);
    },
    disableDeactivation(id) {
      const b = this.body(id);
      if (b) this.m._pw_disable_deactivation(b.handle);
    },
    watchCollisions(data, type) {
      this.flagMessage(data, type);
    },
    reportContactPoints(data, type) {
      this.flagMessage(data, type);
    },
    filterPotentialCollisions(data, type) {
      this.flagMessage(data, type);
    },
    watchLinearVelocity(data, type) {
      this.flagMessage(data, type);
    },
    watchAngularVelocity(data, type) {
      this.flagMessage(data, type);
    },
    setTransform(data) {
      const b = this.body(data);
      if (!b) return;
      const p = data.position;
      const q = data.rotation;
      const status = this.m._pw_set_transform(b.handle, num(p?.x), num(p?.y), num(p?.z), num(q?.x), num(q?.y), num(q?.z), num(q?.w));
      this.report(status, "setTransform", data.id);
    },
    addConstraint(data) {
      if (!data || typeof data !== "object" || typeof data.id !== "string") {
        this.logger.warn(`[PHYSICS] Refused constraint ${String(data?.id)}: the description needs an id`);
        return;
      }
      const a = this.bodies.get(data.body1);
      const b = this.bodies.get(data.body2);
      if (!a || !b || this.constraints.has(data.id)) return;
      const joint = Object.hasOwn(JointTypes, String(data.jointType)) ? JointTypes[data.jointType] : -1;
      if (joint < 0) {
        this.logger.warn(`[PHYSICS] Refused constraint ${data.id}: unknown joint type ${String(data.jointType)}`);
        return;
      }
      const f64 = this.m.HEAPF64;
      const s = this.scratch;
      const vec = (at: number, v: any) => {
        f64[s + at] = num(v?.x);
        f64[s + at + 1] = num(v?.y);
        f64[s + at + 2] = num(v?.z);
      };
      vec(0, data.pivot1);
      vec(3, data.pivot2);
      vec(6, data.axis1);
      vec(9, data.axis2);
      vec(12, data.quat1);
      f64[s + 15] = num(data.quat1?.w);
      vec(16, data.quat2);
      f64[s + 19] = num(data.quat2?.w);
      vec(20, data.trans1);
      vec(23, data.trans2);
      const handle = this.allocHandle(data.id, null);
      const error = this.m._pw_add_constraint(handle, joint, a.handle, b.handle, data.disableCollisions ? 1 : 0,
        data.useReferenceFrameA ? 1 : 0, data.useLinearReferenceFrameA ? 1 : 0);
      if (error !== 0) {
        this.freeHandle(handle);
        this.logger.warn(`[PHYSICS] Refused constraint ${data.id}: ${this.m.UTF8ToString(error)}`);
        return;
      }
      this.constraints.set(data.id, { handle, data });
    },
    removeConstraint(id) {
      const c = typeof id === "string" ? this.constraints.get(id) : undefined;
      if (!c) return;
      this.m._pw_remove_constraint(c.handle);
      this.constraints.delete(id);
      this.freeHandle(c.handle);
    },
    addVehicle(data) {
      const chassis = this.bodies.get(data?.chassis);
      if (!chassis) throw new Error(`Chassis for vehicle not found: ${String(data?.chassis)}`);
      if (typeof data.id !== "string" || this.vehicles.has(data.id)) {
        this.logger.warn(`[PHYSICS] Refused vehicle ${String(data.id)}: the description needs a new id`);
        return;
      }
      const wheels: any[] = Array.isArray(data.wheels) ? data.wheels : [];
      if (wheels.length > MaxWheels) {
        this.logger.warn(`[PHYSICS] Refused vehicle ${data.id}: more than ${MaxWheels} wheels`);
        return;
      }
      const f64 = this.m.HEAPF64;
      wheels.forEach((w, i) => {
        const at = this.scratch + i * WheelDoubles;
        const or = (v: unknown, d: number) => (v === undefined || v === null ? d : num(v));
        f64[at] = num(w?.pos?.x);
        f64[at + 1] = num(w?.pos?.y);
        f64[at + 2] = num(w?.pos?.z);
        f64[at + 3] = w?.isFront ? 1 : 0;
        f64[at + 4] = or(w?.suspensionRestLength, 0.6);
        f64[at + 5] = or(w?.radius, 0.1);
        f64[at + 6] = or(w?.suspensionStiffness, 20);
        f64[at + 7] = or(w?.suspensionDamping, 2.3);
        f64[at + 8] = or(w?.suspensionCompression, 4.4);
        f64[at + 9] = or(w?.friction, 1000);
        f64[at + 10] = or(w?.rollInfluence, 0.2);
        f64[at + 11] = or(w?.steering, 0);
        f64[at + 12] = or(w?.brakes, 0);
        f64[at + 13] = or(w?.acceleration, 0);
      });
      const handle = this.allocHandle(data.id, null);
      const group = data.group === undefined ? NaN : num(data.group);
      const mask = data.mask === undefined ? NaN : num(data.mask);
      const error = this.m._pw_add_vehicle(handle, chassis.handle, wheels.length, group, mask);
      if (error !== 0) {
        this.freeHandle(handle);
        this.logger.warn(`[PHYSICS] Refused vehicle ${data.id}: ${this.m.UTF8ToString(error)}`);
        return;
      }
      // The vehicle owns the chassis now: body messages for it do nothing.
      this.bodies.delete(data.chassis);
      this.dropConstraintsWithout();
      this.vehicles.set(data.id, { handle, data, chassis: chassis.handle });
    },
    removeVehicle(id) {
      const v = typeof id === "string" ? this.vehicles.get(id) : undefined;
      if (!v) return;
      this.m._pw_remove_vehicle(v.handle);
      this.vehicles.delete(id);
      this.freeHandle(v.handle);
      this.freeHandle(v.chassis);
    },
    steerVehicle(data, type) {
      this.wheelMessage(data, type);
    },
    brakeVehicle(data, type) {
      this.wheelMessage(data, type);
    },
    accelerateVehicle(data, type) {
      this.wheelMessage(data, type);
    },
    addSoftBody(data) {
      this.addBody(Kind.Soft, data);
    },
    addGhostObject(data) {
      this.addBody(Kind.Ghost, data);
    },
    addRigidBody(data) {
      this.addBody(Kind.Rigid, data);
    },
    removeSoftBody(id) {
      this.removeBody(id);
    },
    removeGhostObject(id) {
      this.removeBody(id);
    },
    removeRigidBody(id) {
      this.removeBody(id);
    },
  };

  // --- body and vehicle setters ------------------------------------------------

  private vectorMessage(data: any, type: string): void {
    const b = this.body(data);
    if (!b) return;
    const v = data.vector;
    this.report(this.m._pw_set_vector(b.handle, VectorProps[type], num(v?.x), num(v?.y), num(v?.z)), type, data.id);
  }

  private scalarMessage(data: any, type: string): void {
    const b = this.body(data);
    if (!b) return;
    this.report(this.m._pw_set_scalar(b.handle, ScalarProps[type], num(data.value)), type, data.id);
  }

  private applyMessage(data: any, type: string): void {
    const b = this.body(data);
    if (!b) return;
    const v = data.vector;
    const r = data.relPos ?? { x: 0, y: 0, z: 0 };
    const status = this.m._pw_apply(b.handle, type === "applyImpulse" ? 1 : 0, num(v?.x), num(v?.y), num(v?.z),
      num(r?.x), num(r?.y), num(r?.z));
    this.report(status, type, data.id);
  }

  private flagMessage(data: any, type: string): void {
    const b = this.body(data);
    if (!b) return;
    const value = !!data.value;
    b.data[type] = value;
    this.m._pw_set_flag(b.handle, FlagProps[type], value ? 1 : 0);
  }

  private wheelMessage(data: any, type: string): void {
    const v = this.vehicles.get(data?.id);
    if (!v) {
      this.logger.warn(`[PHYSICS] Vehicle unknown: ${String(data?.id)}`);
      return;
    }
    const wheels: any[] = Array.isArray(data.wheels) ? data.wheels : [];
    for (const w of wheels) {
      const index = Number.isInteger(w?.index) ? w.index : -1;
      if (this.m._pw_set_wheel(v.handle, WheelProps[type], index, num(w?.value)) === Status.Refused)
        this.logger.warn(`[PHYSICS] Refused ${type} for ${data.id}: wheel ${String(w?.index)} or its value`);
    }
  }
}
