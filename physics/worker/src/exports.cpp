// The module's C interface for the worker shell. Descriptions arrive in a
// scratch block of doubles (with a presence byte per slot for optional
// fields); bulk data (vertices, indices) in memory the shell allocated with
// malloc; results leave as pointers into the world's result streams.
#include <emscripten.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "world.h"

using namespace physics;

namespace {

// Slots of a body description in the scratch block; mirrored by the shell.
enum Slot : int {
  // Values are offsets into scratch: a vector takes three doubles and Rotation four (21 to 24),
  // while Margin through Pressure count up from Mass as 26 to 31. Presence bytes use the same
  // numbers, so SlotCount 48 fits in present.
  ShapeTypeSlot = 0,
  Size = 1, Min = 4, Max = 7, Center = 10, BaseCenter = 13,
  Radius = 16, Height = 17,
  Position = 18, Rotation = 21,
  Mass = 25, Margin, Restitution, Friction, RollingFriction, SpinningFriction, Pressure,
  LinearFactor = 32, LinearVelocity = 35, AngularFactor = 38, AngularVelocity = 41,
  Group = 44, Mask = 45, OriginalLength = 46, Flags = 47,
  SlotCount = 48,
};
// Constraint vectors: pivot1 0, pivot2 3, axis1 6, axis2 9, quat1 12, quat2 16, trans1 20, trans2 23.
// Vehicle wheels: 14 doubles each (pos 3, isFront, restLength, radius, stiffness,
// damping, compression, friction, rollInfluence, steering, brakes, acceleration).
constexpr int kWheelDoubles = 14;
// One block serves body descriptions, constraint vectors and wheel arrays; every export reads it
// afresh, so the shell fills it just before each call.
constexpr int kScratchDoubles = 4096;

// These globals are handed out by pointer, so the shell writes into them directly in module
// memory.
double scratch[kScratchDoubles];
// A zero byte means the field is absent and turns into std::nullopt; for a vector only its first
// slot's byte is consulted.
uint8_t present[64];
// Created once by pw_init; every other export dereferences it, so pw_init must be called first.
std::unique_ptr<World> world;
// Holds the last failure text; the pointer returned by answer stays valid until the next failing
// call replaces it.
std::string error;
// Filled by pw_step and read by the shell through pw_timing.
double timing[5];

// Forwards a line to Module.onLog when the shell has set it, otherwise drops it.
EM_JS(void, js_log, (const char* line), {
  if (Module["onLog"]) Module["onLog"](UTF8ToString(line));
});

void logLine(std::string_view line) {
  // Copied so a terminating zero exists, since a string_view need not end in one.
  std::string s(line);
  js_log(s.c_str());
}

std::optional<double> num(int slot) {
  if (!present[slot]) return std::nullopt;
  return scratch[slot];
}
std::optional<Vec3> vec(int slot) {
  if (!present[slot]) return std::nullopt;
  return Vec3{scratch[slot], scratch[slot + 1], scratch[slot + 2]};
}
// Unlike num and vec these ignore the presence bytes; they serve layouts where every field is
// always written.
Vec3 vecAt(int at) { return Vec3{scratch[at], scratch[at + 1], scratch[at + 2]}; }
Quat quatAt(int at) { return Quat{scratch[at], scratch[at + 1], scratch[at + 2], scratch[at + 3]}; }

const char* answer(std::string why) {
  // An empty reason means success and becomes nullptr; otherwise the text is stored and a pointer
  // to it returned.
  if (why.empty()) return nullptr;
  error = std::move(why);
  return error.c_str();
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE double* pw_scratch() { return scratch; }
EMSCRIPTEN_KEEPALIVE uint8_t* pw_present() { return present; }
EMSCRIPTEN_KEEPALIVE double* pw_timing() { return timing; }

EMSCRIPTEN_KEEPALIVE void pw_init(int soft) {
  // A second call does nothing, even with another soft flag; pw_reset is the way to switch modes.
  if (!world) world = std::make_unique<World>(soft != 0, logLine);
}
EMSCRIPTEN_KEEPALIVE void pw_reset(int soft) { world->reset(soft != 0); }
EMSCRIPTEN_KEEPALIVE void pw_clear() { world->clear(); }
EMSCRIPTEN_KEEPALIVE void pw_reset_total_time() { world->resetTotalTime(); }
EMSCRIPTEN_KEEPALIVE int pw_set_gravity(double x, double y, double z) {
  return world->setGravity(Vec3{x, y, z});
}
EMSCRIPTEN_KEEPALIVE void pw_set_debug_mode(int mode) { world->setDebugMode(mode); }

EMSCRIPTEN_KEEPALIVE const char* pw_add_body(int kind, int handle, const float* vertices, int vertexCount,
                                             const int32_t* indices, int indexCount, const int32_t* assocStart,
                                             int assocStartCount, const int32_t* assocSlots, int assocSlotCount) {
  BodyDesc d;
  // Read without a presence check, so the shell must always write slot 0.
  d.shape.type = static_cast<ShapeType>(int(scratch[ShapeTypeSlot]));
  d.shape.size = vec(Size);
  d.shape.min = vec(Min);
  d.shape.max = vec(Max);
  d.shape.center = vec(Center);
  d.shape.baseCenter = vec(BaseCenter);
  d.shape.radius = num(Radius);
  d.shape.height = num(Height);
  d.position = vec(Position);
  // Uses the presence byte of slot 21 and then reads four doubles.
  if (present[Rotation]) d.rotation = quatAt(Rotation);
  d.mass = num(Mass);
  d.margin = num(Margin);
  d.restitution = num(Restitution);
  d.friction = num(Friction);
  d.rollingFriction = num(RollingFriction);
  d.spinningFriction = num(SpinningFriction);
  d.pressure = num(Pressure);
  d.linearFactor = vec(LinearFactor);
  d.linearVelocity = vec(LinearVelocity);
  d.angularFactor = vec(AngularFactor);
  d.angularVelocity = vec(AngularVelocity);
  d.group = num(Group);
  d.mask = num(Mask);
  d.originalAttributeArrayLen = num(OriginalLength);
  // Read without a presence check. Bits: 1 kinematic, 2 no deactivation, 4 watch collisions, 8
  // report contact points, 16 filter potential collisions, 32 watch linear velocity, 64 watch
  // angular velocity; e.g. 5 sets kinematic and watch collisions.
  const int flags = int(scratch[Flags]);
  d.isKinematic = flags & 1;
  d.disableDeactivation = flags & 2;
  d.watchCollisions = flags & 4;
  d.reportContactPoints = flags & 8;
  d.filterPotentialCollisions = flags & 16;
  d.watchLinearVelocity = flags & 32;
  d.watchAngularVelocity = flags & 64;
  // Spans point at the shell's malloc'd buffers; a null pointer leaves the field at its default.
  if (vertices) d.vertices = {vertices, size_t(vertexCount)};
  if (indices) d.indices = {indices, size_t(indexCount)};
  if (assocStart) d.assocStart = {assocStart, size_t(assocStartCount)};
  if (assocSlots) d.assocSlots = {assocSlots, size_t(assocSlotCount)};
  // A kind outside the three cases leaves the switch and reports "unknown body kind".
  switch (static_cast<BodyKind>(kind)) {
    case BodyKind::Rigid: return answer(world->addRigidBody(handle, d));
    case BodyKind::Soft: return answer(world->addSoftBody(handle, d));
    case BodyKind::Ghost: return answer(world->addGhostObject(handle, d));
  }
  return answer("unknown body kind");
}

EMSCRIPTEN_KEEPALIVE int pw_remove_body(int handle) { return world->removeBody(handle); }
EMSCRIPTEN_KEEPALIVE int pw_reset_body(int handle) { return int(world->resetBody(handle)); }
EMSCRIPTEN_KEEPALIVE int pw_set_vector(int handle, int prop, double x, double y, double z) {
  return int(world->setVector(handle, static_cast<VectorProp>(prop), Vec3{x, y, z}));
}
EMSCRIPTEN_KEEPALIVE int pw_set_scalar(int handle, int prop, double v) {
  return int(world->setScalar(handle, static_cast<ScalarProp>(prop), v));
}
EMSCRIPTEN_KEEPALIVE int pw_set_flag(int handle, int prop, int v) {
  return int(world->setFlag(handle, static_cast<FlagProp>(prop), v != 0));
}
EMSCRIPTEN_KEEPALIVE int pw_apply(int handle, int impulse, double x, double y, double z, double rx, double ry,
                                  double rz) {
  const Vec3 v{x, y, z}, r{rx, ry, rz};
  // A non-zero impulse flag selects applyImpulse, otherwise applyForce, with the same two vectors.
  return int(impulse ? world->applyImpulse(handle, v, r) : world->applyForce(handle, v, r));
}
EMSCRIPTEN_KEEPALIVE int pw_disable_deactivation(int handle) { return int(world->disableDeactivation(handle)); }
EMSCRIPTEN_KEEPALIVE int pw_set_transform(int handle, double px, double py, double pz, double qx, double qy,
                                          double qz, double qw) {
  return int(world->setTransform(handle, Vec3{px, py, pz}, Quat{qx, qy, qz, qw}));
}

EMSCRIPTEN_KEEPALIVE const char* pw_add_constraint(int handle, int type, int body1, int body2, int disableCollisions,
                                                   int useReferenceFrameA, int useLinearReferenceFrameA) {
  ConstraintDesc d;
  // All vectors come from fixed offsets (see the constraint layout comment) with no presence
  // bytes, so the shell fills every one.
  d.jointType = static_cast<JointType>(type);
  d.body1 = body1;
  d.body2 = body2;
  d.disableCollisions = disableCollisions != 0;
  d.pivot1 = vecAt(0);
  d.pivot2 = vecAt(3);
  d.axis1 = vecAt(6);
  d.axis2 = vecAt(9);
  d.quat1 = quatAt(12);
  d.quat2 = quatAt(16);
  d.trans1 = vecAt(20);
  d.trans2 = vecAt(23);
  d.useReferenceFrameA = useReferenceFrameA != 0;
  d.useLinearReferenceFrameA = useLinearReferenceFrameA != 0;
  return answer(world->addConstraint(handle, d));
}
EMSCRIPTEN_KEEPALIVE int pw_remove_constraint(int handle) { return world->removeConstraint(handle); }

EMSCRIPTEN_KEEPALIVE const char* pw_add_vehicle(int handle, int chassis, int wheelCount, double group, double mask) {
  // Guards the wheel loop against reading past scratch: 4096 / 14 allows at most 292 wheels, since
  // 292 × 14 = 4088.
  if (wheelCount < 0 || wheelCount * kWheelDoubles > kScratchDoubles) return answer("too many wheels");
  VehicleDesc d;
  d.chassis = chassis;
  // NaN stands for "not given", leaving group and mask unset.
  if (!std::isnan(group)) d.group = group;
  if (!std::isnan(mask)) d.mask = mask;
  for (int i = 0; i < wheelCount; ++i) {
    // Wheel i starts at i × 14, so wheel 2 begins at scratch[28].
    const double* w = scratch + i * kWheelDoubles;
    WheelDesc wd;
    wd.pos = Vec3{w[0], w[1], w[2]};
    wd.isFront = w[3] != 0;
    wd.suspensionRestLength = w[4];
    wd.radius = w[5];
    wd.suspensionStiffness = w[6];
    wd.suspensionDamping = w[7];
    wd.suspensionCompression = w[8];
    wd.friction = w[9];
    wd.rollInfluence = w[10];
    wd.steering = w[11];
    wd.brakes = w[12];
    wd.acceleration = w[13];
    d.wheels.push_back(wd);
  }
  return answer(world->addVehicle(handle, d));
}
EMSCRIPTEN_KEEPALIVE int pw_remove_vehicle(int handle) { return world->removeVehicle(handle); }
EMSCRIPTEN_KEEPALIVE int pw_set_wheel(int handle, int prop, int wheel, double value) {
  return int(world->setWheel(handle, static_cast<WheelProp>(prop), wheel, value));
}

EMSCRIPTEN_KEEPALIVE const uint32_t* pw_step(double dt) {
  // The step's timing is copied into the timing block so the shell can read it through pw_timing
  // after this call.
  const StepTiming t = world->simulate(dt);
  timing[0] = t.steps;
  timing[1] = t.timeCalculated;
  timing[2] = t.timeLeft;
  timing[3] = t.totalTime;
  timing[4] = t.alpha;
  return world->results().data();
}
EMSCRIPTEN_KEEPALIVE const float* pw_soft_positions(int handle) { return world->softPositions(handle).data(); }
EMSCRIPTEN_KEEPALIVE const float* pw_soft_normals(int handle) { return world->softNormals(handle).data(); }

EMSCRIPTEN_KEEPALIVE const uint32_t* pw_raycast(int type, double fx, double fy, double fz, double tx, double ty,
                                                double tz) {
  // nullptr tells the shell the query reported false; otherwise it reads the world's query
  // results.
  if (!world->raycast(Vec3{fx, fy, fz}, Vec3{tx, ty, tz}, static_cast<QueryType>(type))) return nullptr;
  return world->queryResults().data();
}
EMSCRIPTEN_KEEPALIVE const uint32_t* pw_sweep(double radius, double fx, double fy, double fz, double tx, double ty,
                                              double tz) {
  if (!world->sweepSphere(Vec3{fx, fy, fz}, Vec3{tx, ty, tz}, radius)) return nullptr;
  return world->queryResults().data();
}

// Pointers to the drawer's arrays; pw_debug_floats gives how many floats of each array the last
// step used.
EMSCRIPTEN_KEEPALIVE const float* pw_debug_vertices() { return world->debugVertices(); }
EMSCRIPTEN_KEEPALIVE const float* pw_debug_colors() { return world->debugColors(); }
EMSCRIPTEN_KEEPALIVE int pw_debug_floats() { return int(world->debugFloats()); }

}  // extern "C"
