// Benchmark worker: the same scene on ammo.js (Bullet compiled by its own
// project), stepped and reported the way a worker on it builds its records.
const { parentPort, workerData } = require("node:worker_threads");

(async () => {
  const { Boxes, Dt, Steps, boxPosition } = await import(workerData.scene);
  const Ammo = await require(workerData.ammo)();
  const config = new Ammo.btDefaultCollisionConfiguration();
  const dispatcher = new Ammo.btCollisionDispatcher(config);
  const broadphase = new Ammo.btDbvtBroadphase();
  const solver = new Ammo.btSequentialImpulseConstraintSolver();
  const world = new Ammo.btDiscreteDynamicsWorld(dispatcher, broadphase, solver, config);
  world.setGravity(new Ammo.btVector3(0, -9.81, 0));
  const bodies = [];
  const add = (id, half, pos, mass) => {
    const shape = new Ammo.btBoxShape(new Ammo.btVector3(half.x, half.y, half.z));
    const t = new Ammo.btTransform();
    t.setIdentity();
    t.setOrigin(new Ammo.btVector3(pos.x, pos.y, pos.z));
    const motion = new Ammo.btDefaultMotionState(t);
    const inertia = new Ammo.btVector3(0, 0, 0);
    if (mass !== 0) shape.calculateLocalInertia(mass, inertia);
    const body = new Ammo.btRigidBody(new Ammo.btRigidBodyConstructionInfo(mass, motion, shape, inertia));
    world.addRigidBody(body, 1, 1);
    bodies.push({ id, body, motion, mass });
  };
  add("ground", { x: 100, y: 0.5, z: 100 }, { x: 0, y: -0.5, z: 0 }, 0);
  for (let i = 0; i < Boxes; i++) add(`box${i}`, { x: 0.5, y: 0.5, z: 0.5 }, boxPosition(i), 1);
  const tmp = new Ammo.btTransform();
  let posted = 0;
  const t0 = performance.now();
  let last = 0;
  for (let s = 0; s < Steps; s++) {
    const steps = world.stepSimulation(Dt, 10, 1 / 60);
    const objects = [];
    for (const b of bodies) {
      if (b.mass === 0) continue;
      b.motion.getWorldTransform(tmp);
      const o = tmp.getOrigin();
      const r = tmp.getRotation();
      objects.push({ id: b.id, type: "rigidBodyUpdate", position: { x: o.x(), y: o.y(), z: o.z() }, rotation: { x: r.x(), y: r.y(), z: r.z(), w: r.w() } });
    }
    const collisions = [];
    const manifolds = dispatcher.getNumManifolds();
    for (let i = 0; i < manifolds; i++) dispatcher.getManifoldByIndexInternal(i);
    last += steps / 60;
    const timing = { steps, timeCalculated: steps / 60, timeLeft: Dt - steps / 60, totalTime: last, alpha: (Dt - steps / 60) * 60 };
    parentPort.postMessage({ type: "data", data: { objects, collisions, vehicles: [], timing } });
    posted++;
  }
  const ms = performance.now() - t0;
  parentPort.postMessage({ type: "result", msPerStep: ms / Steps, posted });
})();
