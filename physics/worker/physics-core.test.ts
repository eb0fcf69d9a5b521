import { beforeAll, describe, expect, it } from "vitest";
import createPhysics, { type PhysicsModule } from "@wasm/physics";
import { PhysicsWorkerCore } from "./physics-core";

let module: PhysicsModule;
let lines: string[] = [];
beforeAll(async () => {
  module = await createPhysics({ onLog: (l) => lines.push(l) });
});

function setup() {
  const posted: any[] = [];
  const logged: string[] = [];
  const logger = {
    log: (l: string) => logged.push(l),
    warn: (l: string) => logged.push(l),
    error: (l: string, e?: unknown) => logged.push(e ? `${l} ${String(e)}` : l),
  };
  const core = new PhysicsWorkerCore(module, (m) => posted.push(m), logger);
  const send = (type: string, data?: unknown) => core.handleMessage({ type, data });
  send("reset", false);
  send("clear");
  posted.length = 0;
  logged.length = 0;
  const step = (n = 1) => {
    for (let i = 0; i < n; i++) core.simulate(1 / 60);
    const data = posted.filter((m) => m.type === "data");
    return data[data.length - 1].data;
  };
  return { core, posted, logged, send, step };
}

const v = (x: number, y: number, z: number) => ({ x, y, z });
const q = { x: 0, y: 0, z: 0, w: 1 };
const ground = { id: "ground", ownerId: "node-ground", type: "box", size: v(100, 1, 100), position: v(0, -0.5, 0), rotation: q, mass: 0, group: 1, mask: 1 };
const box = (id: string, y: number, extra: object = {}) => ({
  id, ownerId: `node-${id}`, type: "box", size: v(1, 1, 1), position: v(0, y, 0), rotation: q, mass: 1, group: 1, mask: 1, ...extra,
});

describe("physics worker core", () => {
  it("posts rigid body updates with the record shapes of the protocol", () => {
    const { send, step } = setup();
    send("addRigidBody", ground);
    send("addRigidBody", box("a", 3, { watchLinearVelocity: true }));
    send("addRigidBody", box("k", 3, { isKinematic: true }));
    const data = step(120);
    expect(Object.keys(data).sort()).toEqual(["collisions", "objects", "timing", "vehicles"]);
    expect(data.objects).toHaveLength(1);
    const o = data.objects[0];
    expect(Object.keys(o).sort()).toEqual(["id", "linearVelocity", "position", "rotation", "type"]);
    expect(o.id).toBe("a");
    expect(o.type).toBe("rigidBodyUpdate");
    expect(o.position.y).toBeCloseTo(0.5, 1);
    expect(Object.keys(o.rotation)).toEqual(["x", "y", "z", "w"]);
    expect(Object.keys(o.linearVelocity)).toEqual(["x", "y", "z"]);
    expect(data.timing).toEqual({ steps: 1, timeCalculated: 1 / 60, timeLeft: expect.any(Number), totalTime: expect.any(Number), alpha: expect.any(Number) });
    expect(data.timing.totalTime).toBeCloseTo(2, 5);
  });

  it("reports watched collisions with contact points as records", () => {
    const { send, step } = setup();
    send("addRigidBody", ground);
    send("addRigidBody", box("a", 0.5));
    let data = step(5);
    expect(data.collisions).toEqual([]);
    send("watchCollisions", { id: "a", value: true });
    data = step(1);
    expect(data.collisions).toHaveLength(1);
    const c = data.collisions[0];
    expect(Object.keys(c).sort()).toEqual(["contactPoints", "manifoldIndex", "object1", "object2"]);
    expect([c.object1.id, c.object2.id].sort()).toEqual(["a", "ground"]);
    expect(Object.keys(c.object1.velocity)).toEqual(["x", "y", "z"]);
    expect(typeof c.contactPoints).toBe("number");
    send("reportContactPoints", { id: "a", value: true });
    const p = step(1).collisions[0].contactPoints;
    expect(Array.isArray(p)).toBe(true);
    expect(p[0]).toEqual({
      distance: expect.any(Number),
      object1: { worldPos: expect.any(Object), localPos: expect.any(Object) },
      object2: { worldPos: expect.any(Object), localPos: expect.any(Object) },
    });
  });

  it("answers ray and sweep queries, with owner ids only when asked", () => {
    const { send, posted, logged } = setup();
    send("addRigidBody", ground);
    send("addRigidBody", box("a", 0.5, { mass: 0 }));
    send("raycast", { id: "r1", startVector: v(0, 10, 0), endVector: v(0, -10, 0), type: "Closest", returnObjects: true });
    send("raycast", { id: "r2", startVector: v(0, 10, 0), endVector: v(0, -10, 0), type: "AllHits", returnObjects: false });
    send("raycast", { id: "r3", startVector: v(50, 10, 50), endVector: v(50, 5, 50), type: "AllHits" });
    send("raycast", { id: "r4", startVector: v(50, 10, 50), endVector: v(50, 5, 50), type: "Closest" });
    send("raycast", { id: "r5", startVector: v(0, 10, 0), endVector: v(0, -10, 0), type: "Sideways" });
    send("raycastMany", { id: "r6", startVectors: [v(0, 10, 0), v(50, 10, 50)], endVectors: [v(0, -10, 0), v(50, 5, 50)], type: "Closest", returnObjects: true });
    send("convexSweepTest", { id: "s1", startVector: v(0, 10, 0), endVector: v(0, -10, 0), shape: { type: "Sphere", radius: 0.5 }, returnObjects: true });
    send("convexSweepTestMany", { id: "s2", startVectors: [v(50, 10, 50)], endVectors: [v(50, 5, 50)], shape: { type: "Sphere" } });
    send("convexSweepTest", { id: "s3", startVector: v(0, 10, 0), endVector: v(0, -10, 0), shape: { type: "Box" } });
    const byId = Object.fromEntries(posted.map((m) => [m.id, m]));
    expect(byId.r1).toEqual({ type: "raycastResult", id: "r1", data: { object: "node-a", point: expect.any(Object), normal: expect.any(Object) } });
    expect(byId.r1.data.point.y).toBeCloseTo(1, 3);
    expect(byId.r1.data.normal).toEqual({ x: 0, y: 1, z: 0 });
    expect(byId.r2.data).toHaveLength(2);
    expect(byId.r2.data.every((h: any) => h.object === null)).toBe(true);
    expect(byId.r3.data).toEqual([]);
    expect(byId.r4.data).toBeNull();
    expect(byId.r5.data).toBeNull();
    expect(logged).toContain("[PHYSICS] Raycast type unknown: Sideways");
    expect(byId.r6.data.map((h: any) => h && h.object)).toEqual(["node-a", null]);
    expect(byId.s1.type).toBe("convexSweepTestResult");
    expect(byId.s1.data.object).toBe("node-a");
    expect(byId.s1.data.point.y).toBeCloseTo(1, 1);
    expect(byId.s2.data).toEqual([null]);
    expect(byId.s3.data).toBeNull();
    expect(logged).toContain("[PHYSICS] Convex sweep shape type unknown: Box");
  });

  it("posts ghost overlaps, vehicle updates and soft body lists", () => {
    const { send, step, logged } = setup();
    send("reset", true);
    send("addRigidBody", ground);
    send("addRigidBody", box("a", 0.5));
    send("addGhostObject", { id: "g", type: "box", size: v(3, 3, 3), position: v(0, 1, 0), rotation: q });
    send("addRigidBody", { ...box("chassis", 1.2), size: v(2, 0.6, 4), position: v(10, 1.2, 0), mass: 800 });
    const wheel = (x: number, z: number, isFront: boolean) => ({ pos: v(x, -0.2, z), isFront, radius: 0.4, suspensionRestLength: 0.6, suspensionStiffness: 20, suspensionDamping: 2.3, suspensionCompression: 4.4, friction: 1000, rollInfluence: 0.2, acceleration: 0, brakes: 0, steering: 0 });
    send("addVehicle", { id: "car", chassis: "chassis", wheels: [wheel(-1, 1.5, true), wheel(1, 1.5, true), wheel(-1, -1.5, false), wheel(1, -1.5, false)], group: 1, mask: 1, ownerId: "node-car" });
    send("setLinearVelocity", { id: "chassis", vector: v(0, 50, 0) });
    const vertices = new Float32Array([-0.5, 2, -0.5, 0.5, 2, -0.5, 0, 3, 0.5]);
    send("addSoftBody", { id: "cloth", vertices, indices: [0, 1, 2], indexAssociation: [[0, 3], [1], [2]], originalAttributeArrayLen: 12, mass: 1 });
    send("accelerateVehicle", { id: "car", wheels: [{ index: 2, value: 1500 }, { index: 3, value: 1500 }] });
    send("steerVehicle", { id: "nope", wheels: [{ index: 0, value: 0.3 }] });
    expect(logged).toContain("[PHYSICS] Vehicle unknown: nope");
    const data = step(60);
    const ghost = data.objects.find((o: any) => o.id === "g");
    expect(ghost).toEqual({ id: "g", type: "ghostObjectCollision", bodies: expect.arrayContaining(["a"]) });
    const soft = data.objects.find((o: any) => o.id === "cloth");
    expect(soft.type).toBe("softBodyUpdate");
    expect(soft.positions).toHaveLength(12);
    expect(soft.normals).toHaveLength(12);
    expect(Array.from(soft.positions.slice(9, 12))).toEqual(Array.from(soft.positions.slice(0, 3)));
    expect(data.objects.find((o: any) => o.id === "chassis")).toBeUndefined();
    expect(data.vehicles).toHaveLength(1);
    const car = data.vehicles[0];
    expect(Object.keys(car).sort()).toEqual(["id", "position", "rotation", "speed", "type", "wheels"]);
    expect(car.type).toBe("vehicleUpdate");
    expect(car.wheels).toHaveLength(4);
    expect(Object.keys(car.wheels[0]).sort()).toEqual(["position", "rotation"]);
    expect(car.position.y).toBeLessThan(3);
    expect(Math.abs(car.speed)).toBeGreaterThan(1);
    send("removeVehicle", "car");
    expect(step(1).vehicles).toEqual([]);
  });

  it("logs unknown types and handler failures and goes on", () => {
    const { send, step, logged } = setup();
    send("fly");
    (send as any)(undefined);
    send("addVehicle", { id: "v", chassis: "missing", wheels: [] });
    expect(logged[0]).toBe("[PHYSICS]: Unknown message type: fly");
    expect(logged[1]).toBe("[PHYSICS]: Unknown message type: undefined");
    expect(logged[2]).toMatch(/^\[PHYSICS\]: exception while executing: addVehicle .*Chassis for vehicle not found: missing/);
    send("addRigidBody", box("a", 3));
    expect(step(1).objects).toHaveLength(1);
  });

  it("refuses malformed descriptions with one line naming the body", () => {
    const { send, step, logged, core } = setup();
    send("addRigidBody", ground);
    const cases: [string, string, object][] = [
      ["addRigidBody", "nosize", { ...box("nosize", 3), size: undefined }],
      ["addRigidBody", "nan", { ...box("nan", 3), position: v(0, NaN, 0) }],
      ["addRigidBody", "inf", { ...box("inf", 3), mass: Infinity }],
      ["addRigidBody", "zero", { ...box("zero", 3), size: v(0, 1, 1) }],
      ["addRigidBody", "neg", { ...box("neg", 3), type: "sphere", radius: -1 }],
      ["addRigidBody", "text", { ...box("text", 3), size: { x: "1", y: 1, z: 1 } }],
      ["addRigidBody", "mesh", { ...box("mesh", 3), type: "mesh", vertices: [] }],
      ["addRigidBody", "hull", { ...box("hull", 3), type: "convexHull", vertices: "1,2,3" }],
      ["addGhostObject", "ghost", { id: "ghost", type: "cone", radius: 1 }],
      ["addSoftBody", "soft", { id: "soft", vertices: [0, 0, 0, 1, 0, 0, 0, 0, 1], indices: [0, 1, 7], originalAttributeArrayLen: 9 }],
      ["addSoftBody", "soft2", { id: "soft2", vertices: [0, 0, 0, 1, 0, 0, 0, 0, 1], indices: [0, 1, 1.5] }],
    ];
    for (const [type, id, data] of cases) {
      const before = logged.length;
      send(type, data);
      expect(logged.length - before, id).toBe(1);
      expect(logged[before], id).toMatch(new RegExp(`^\\[PHYSICS\\] Refused (rigid body|ghost object|soft body) ${id}: `));
      expect(core.bodies.has(id)).toBe(false);
    }
    expect(logged.join("\n")).toContain("To add a mesh rigid body, vertices needs to be an array and have non-zero length");
    send("addRigidBody", { ...box("odd", 3), type: "torus" });
    expect(logged[logged.length - 1]).toBe("[PHYSICS] Unknown shape: torus");
    send("addRigidBody", null);
    send("setLinearVelocity", { id: "ground", vector: v(NaN, 0, 0) });
    expect(logged[logged.length - 1]).toMatch(/^\[PHYSICS\] Refused setLinearVelocity for ground/);
    send("addRigidBody", box("ok", 3));
    expect(step(240).objects[0].position.y).toBeCloseTo(0.5, 1);
  });

  it("ignores messages for unknown ids and the chassis of a vehicle", () => {
    const { send, step, logged, core } = setup();
    send("addRigidBody", box("a", 3));
    for (const type of ["setLinearVelocity", "applyImpulse", "applyTorque", "setFriction", "watchCollisions", "resetBody", "setTransform"])
      send(type, { id: "ghost-id", vector: v(1, 1, 1), value: 1, position: v(0, 0, 0), rotation: q });
    send("removeRigidBody", "ghost-id");
    send("removeConstraint", "none");
    send("disableDeactivation", "ghost-id");
    send("addConstraint", { id: "c", jointType: "hinge", body1: "a", body2: "missing" });
    expect(logged).toEqual([]);
    expect(core.constraints.size).toBe(0);
    expect(step(1).objects).toHaveLength(1);
  });

  it("holds constraints, removes them with their bodies and on request", () => {
    const { send, step, core } = setup();
    send("addRigidBody", { ...box("top", 5), mass: 0 });
    send("addRigidBody", box("b", 3));
    send("addConstraint", { id: "p2p", jointType: "pointToPoint", body1: "top", body2: "b", pivot1: v(0, -1, 0), pivot2: v(0, 1, 0) });
    send("addConstraint", { id: "h", jointType: "hinge", body1: "top", body2: "b", pivot1: v(0, -1, 0), pivot2: v(0, 1, 0), axis1: v(1, 0, 0), axis2: v(1, 0, 0), useReferenceFrameA: false });
    send("addConstraint", { id: "s", jointType: "slider", body1: "top", body2: "b", quat1: q, quat2: q, trans1: v(0, -2, 0), trans2: v(0, 0, 0), useLinearReferenceFrameA: true });
    send("addConstraint", { id: "ct", jointType: "coneTwist", body1: "top", body2: "b", quat1: q, quat2: q, trans1: v(0, -1, 0), trans2: v(0, 1, 0), disableCollisions: true });
    expect([...core.constraints.keys()]).toEqual(["p2p", "h", "s", "ct"]);
    expect(step(60).objects[0].position.y).toBeGreaterThan(2.5);
    for (const id of ["p2p", "h", "s"]) send("removeConstraint", id);
    expect(step(60).objects[0].position.y).toBeGreaterThan(2.5);
    send("removeRigidBody", "top");
    expect(core.constraints.size).toBe(0);
    expect(step(60).objects[0].position.y).toBeLessThan(2);
  });

  it("runs the 60 Hz loop only while running and not paused, without catching up", () => {
    const { core, send, posted } = setup();
    send("addRigidBody", box("a", 3));
    const dataCount = () => posted.filter((m) => m.type === "data").length;
    core.tick(10);
    core.tick(10.1);
    expect(dataCount()).toBe(0);
    send("pause");
    send("start");
    expect(core.paused).toBe(false);
    core.tick(11);
    expect(dataCount()).toBe(1);
    send("pause");
    core.tick(12);
    core.tick(20);
    expect(dataCount()).toBe(1);
    send("resume");
    core.tick(20 + 1 / 60);
    const last = posted[posted.length - 1].data.timing;
    expect(last.steps).toBe(1);
    send("userPause");
    core.tick(21);
    expect(dataCount()).toBe(2);
    send("userResume");
    core.tick(30);
    expect(posted[posted.length - 1].data.timing.steps).toBe(10);
    send("stop");
    send("resume");
    expect(core.paused).toBe(false);
    core.tick(31);
    expect(dataCount()).toBe(3);
  });

  it("posts debug lines while the drawer is on", () => {
    const { core, send, posted } = setup();
    send("addRigidBody", box("a", 3));
    send("setDebugMode", 1);
    send("start");
    core.tick(1);
    core.tick(1 + 1 / 60);
    const debug = posted.filter((m) => m.type === "debug");
    expect(debug.length).toBeGreaterThan(0);
    const d = debug[debug.length - 1].data;
    expect(d.vertices).toBeInstanceOf(Float32Array);
    expect(d.vertices.length).toBe(72);
    expect(d.colors.length).toBe(72);
    send("setDebugMode", 0);
    const before = posted.length;
    core.tick(1 + 2 / 60);
    expect(posted.slice(before).some((m) => m.type === "debug")).toBe(false);
  });
});
