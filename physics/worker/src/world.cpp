/*
 * Owns a Bullet dynamics world together with the bodies, constraints and vehicles put into it,
 * each keyed by an integer handle the caller chooses. Each kind is kept twice: a map from handle
 * that owns the entry, and a vector of raw pointers that fixes the order records are written in,
 * so adds and removes must update both. Each collision object's user pointer leads back to its
 * Entry, which is how contacts, overlaps and ray hits become handles. Add methods return an error
 * text that is empty on success and setters return a Status. simulate steps the world and refills
 * results_, while raycast and sweepSphere refill query_.
 */
#include "world.h"

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletSoftBody/btDefaultSoftBodySolver.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "debug_drawer.h"
#include "shapes.h"

namespace physics {

// Floats are stored as their raw 32-bit patterns so integers and floats share one word buffer;
// floatAt copies the bits back out.
void ResultStream::putFloat(float v) {
  uint32_t w;
  std::memcpy(&w, &v, sizeof w);
  words_.push_back(w);
}

float ResultStream::floatAt(size_t i) const {
  float v;
  std::memcpy(&v, &words_[i], sizeof v);
  return v;
}

namespace {

// Bullet steps in fixed sixtieths of a second and runs at most ten of them per simulate call, so
// one call covers at most one sixth of a second.
constexpr double kFixedStep = 1.0 / 60.0;
constexpr int kMaxSubSteps = 10;

btVector3 bt(const Vec3& v) { return btVector3(btScalar(v.x), btScalar(v.y), btScalar(v.z)); }

btQuaternion bt(const Quat& q) {
  return btQuaternion(btScalar(q.x), btScalar(q.y), btScalar(q.z), btScalar(q.w));
}

// A rotation the world can use: finite and not of zero length.
bool usableRotation(const Quat& q) {
  // A squared length above 1e-12 means a length above 1e-6, so the later normalize never divides
  // by zero.
  return finite(q) && (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) > 1e-12;
}

// Normalizing first lets callers pass unscaled quaternions; (0, 0, 0, 2) becomes the identity
// rotation.
btTransform frame(const Quat& q, const Vec3& t) {
  btQuaternion r = bt(q);
  r.normalize();
  return btTransform(r, bt(t));
}

bool optionalFinite(const std::optional<double>& v) { return !v || finite(*v); }
bool optionalFinite(const std::optional<Vec3>& v) { return !v || finite(*v); }

bool isFilterInt(const std::optional<double>& v) {
  // Whole numbers from INT32_MIN to UINT32_MAX pass, so a mask can be written either signed as -1
  // or unsigned as 4294967295; an absent value passes too.
  return !v || (finite(*v) && *v == std::floor(*v) && *v >= INT32_MIN && *v <= UINT32_MAX);
}

int filterBits(const std::optional<double>& v, int fallback) {
  // Going through int64_t and uint32_t keeps the low 32 bits, so -1 and 4294967295 both yield all
  // bits set; an absent value takes the fallback.
  return v ? int(uint32_t(int64_t(*v))) : fallback;
}

// Shared checks of the numbers every body kind reads.
std::string checkCommon(const BodyDesc& d) {
  // Returns the first failure found, or an empty string when all pass; the shape's own numbers are
  // checked by buildShape.
  if (!optionalFinite(d.position)) return "position must be finite numbers";
  if (d.rotation && !usableRotation(*d.rotation))
    return "rotation must be a finite quaternion of non-zero length";
  if (d.mass && (!finite(*d.mass) || *d.mass < 0)) return "mass must be a finite number >= 0";
  if (d.margin && (!finite(*d.margin) || *d.margin < 0)) return "margin must be a finite number >= 0";
  for (const auto* v : {&d.restitution, &d.friction, &d.rollingFriction, &d.spinningFriction, &d.pressure})
    if (!optionalFinite(*v)) return "friction, restitution and pressure must be finite numbers";
  for (const auto* v : {&d.linearFactor, &d.linearVelocity, &d.angularFactor, &d.angularVelocity})
    if (!optionalFinite(*v)) return "factors and velocities must be finite numbers";
  if (!isFilterInt(d.group) || !isFilterInt(d.mask)) return "group and mask must be integers";
  return {};
}

btTransform startTransform(const BodyDesc& d) {
  // Starting from the identity means an absent position is the origin and an absent rotation is
  // none.
  btTransform t;
  t.setIdentity();
  if (d.position) t.setOrigin(bt(*d.position));
  if (d.rotation) {
    btQuaternion q = bt(*d.rotation);
    q.normalize();
    t.setRotation(q);
  }
  return t;
}

void putVec(ResultStream& s, const btVector3& v) {
  s.putFloat(v.x());
  s.putFloat(v.y());
  s.putFloat(v.z());
}

void putPose(ResultStream& s, const btTransform& t) {
  // A pose is seven floats: origin x, y, z, then the quaternion x, y, z, w.
  putVec(s, t.getOrigin());
  const btQuaternion q = t.getRotation();
  s.putFloat(q.x());
  s.putFloat(q.y());
  s.putFloat(q.z());
  s.putFloat(q.w());
}

// Wheel rays of a vehicle, filtered by the vehicle's collision group and mask.
class FilteredVehicleRaycaster : public btVehicleRaycaster {
 public:
  FilteredVehicleRaycaster(btDynamicsWorld* world, int group, int mask)
      : world_(world), group_(group), mask_(mask) {}

  void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override {
    // The closest hit is taken with the vehicle's own group and mask. It counts only when it is a
    // rigid body with contact response, so ghost objects never hold a wheel up; null means the
    // wheel found no ground.
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    cb.m_collisionFilterGroup = group_;
    cb.m_collisionFilterMask = mask_;
    world_->rayTest(from, to, cb);
    if (cb.hasHit()) {
      const btRigidBody* body = btRigidBody::upcast(cb.m_collisionObject);
      if (body && body->hasContactResponse()) {
        result.m_hitPointInWorld = cb.m_hitPointWorld;
        result.m_hitNormalInWorld = cb.m_hitNormalWorld;
        result.m_hitNormalInWorld.normalize();
        result.m_distFraction = cb.m_closestHitFraction;
        return const_cast<btRigidBody*>(body);
      }
    }
    return nullptr;
  }

 private:
  btDynamicsWorld* world_;
  int group_, mask_;
};

}  // namespace

// Ties one collision object to its handle and owns everything it uses: the body, its shape, any
// mesh data the shape points at and, for rigid bodies, the motion state. The flags only steer what
// simulate writes out; kinematic bodies are skipped by writeObjects.
struct World::Entry {
  int handle = -1;
  BodyKind kind = BodyKind::Rigid;
  bool kinematic = false;
  bool moving = false;  // rigid bodies with mass != 0
  bool watchCollisions = false, reportContactPoints = false, filterPotentialCollisions = false;
  bool watchLinearVelocity = false, watchAngularVelocity = false;
  std::unique_ptr<btCollisionObject> body;
  std::unique_ptr<btCollisionShape> shape;
  std::unique_ptr<btStridingMeshInterface> mesh;
  std::unique_ptr<btMotionState> motionState;
  // Soft bodies: output slots per node and the two output lists.
  std::vector<int32_t> assocStart, assocSlots;
  // Both lists have originalAttributeArrayLen floats and keep that size for the body's life, so
  // spans from softPositions and softNormals point at stable storage until the body is removed.
  std::vector<float> positions, normals;
};

struct World::ConstraintEntry {
  int handle = -1;
  std::unique_ptr<btTypedConstraint> constraint;
};

// Once addVehicle succeeds, the chassis Entry lives here rather than in bodies_, so body handles
// no longer find it.
struct World::VehicleEntry {
  int handle = -1;
  std::unique_ptr<btVehicleRaycaster> raycaster;
  std::unique_ptr<btRaycastVehicle> vehicle;
  std::unique_ptr<Entry> chassis;
};

World::World(bool softBodies, Logger log) : log_(std::move(log)) { build(softBodies); }

World::~World() { destroy(); }

void World::log(std::string_view line) const {
  if (log_) log_(line);
}

// Creation order follows the dependencies: the dispatcher needs the configuration and the world
// needs all four parts. Registering the GImpact algorithm is what lets moving mesh bodies collide,
// and the ghost pair callback is what lets ghost objects keep their overlap lists.
void World::build(bool softBodies) {
  if (softBodies) {
    config_ = new btSoftBodyRigidBodyCollisionConfiguration();
  } else {
    config_ = new btDefaultCollisionConfiguration();
  }
  dispatcher_ = new btCollisionDispatcher(config_);
  btGImpactCollisionAlgorithm::registerAlgorithm(dispatcher_);
  broadphase_ = new btDbvtBroadphase();
  solver_ = new btSequentialImpulseConstraintSolver();
  if (softBodies) {
    softSolver_ = new btDefaultSoftBodySolver();
    softWorld_ = new btSoftRigidDynamicsWorld(dispatcher_, broadphase_, solver_, config_, softSolver_);
    world_ = softWorld_;
    btSoftBodyWorldInfo& info = softWorld_->getWorldInfo();
    // Soft bodies read gravity from the world info rather than the world, so it starts as a copy
    // of the world's gravity and setGravity updates both.
    info.m_sparsesdf.Initialize();
    info.m_gravity = world_->getGravity();
  } else {
    world_ = new btDiscreteDynamicsWorld(dispatcher_, broadphase_, solver_, config_);
  }
  ghostPairCallback_ = new btGhostPairCallback();
  broadphase_->getOverlappingPairCache()->setInternalGhostPairCallback(ghostPairCallback_);
  // After reset, a drawer made earlier is attached to the new world.
  if (drawer_) world_->setDebugDrawer(drawer_.get());
  log(softBodies ? "[PHYSICS] Soft rigid dynamics world created." : "[PHYSICS] Discrete dynamics world created.");
}

void World::destroy() {
  // The null check makes a repeated call do nothing. clear runs first so no object is still inside
  // the world when it is deleted, then the world goes first and the configuration last; softWorld_
  // is the same object as world_, so it is only nulled.
  if (!world_) return;
  clear();
  delete world_;
  world_ = nullptr;
  softWorld_ = nullptr;
  delete softSolver_;
  softSolver_ = nullptr;
  delete solver_;
  solver_ = nullptr;
  delete broadphase_;
  broadphase_ = nullptr;
  delete ghostPairCallback_;
  ghostPairCallback_ = nullptr;
  delete dispatcher_;
  dispatcher_ = nullptr;
  delete config_;
  config_ = nullptr;
  log("[PHYSICS] Physics freed");
}

void World::reset(bool softBodies) {
  // totalTime_ restarts at zero and the debug drawer, if any, carries over to the new world.
  destroy();
  totalTime_ = 0;
  build(softBodies);
}

void World::clear() {
  // Constraints go first because they refer to bodies, and vehicle actions are removed before
  // their chassis leaves the world. The maps own the entries, so clearing them frees everything
  // once Bullet no longer refers to it.
  for (ConstraintEntry* c : constraintOrder_) world_->removeConstraint(c->constraint.get());
  constraintOrder_.clear();
  constraints_.clear();
  for (Entry* e : order_) freeEntry(*e);
  order_.clear();
  bodies_.clear();
  for (VehicleEntry* v : vehicleOrder_) {
    world_->removeAction(v->vehicle.get());
    freeEntry(*v->chassis);
  }
  vehicleOrder_.clear();
  vehicles_.clear();
}

// Takes the entry's object out of the world; the caller drops the entry.
void World::freeEntry(Entry& e) {
  switch (e.kind) {
    case BodyKind::Rigid:
      world_->removeRigidBody(static_cast<btRigidBody*>(e.body.get()));
      break;
    case BodyKind::Soft:
      softWorld_->removeSoftBody(static_cast<btSoftBody*>(e.body.get()));
      break;
    case BodyKind::Ghost:
      world_->removeCollisionObject(e.body.get());
      break;
  }
}

bool World::setGravity(const Vec3& g) {
  if (!finite(g)) return false;
  world_->setGravity(bt(g));
  // The soft world keeps its own copy of gravity in its world info, which would otherwise stay at
  // the old value.
  if (softWorld_) softWorld_->getWorldInfo().m_gravity = bt(g);
  return true;
}

void World::setDebugMode(int mode) {
  debugMode_ = mode;
  // The drawer is created on the first non-zero mode and kept afterwards; while the mode is zero,
  // debugFloats reports nothing.
  if (mode != 0 && !drawer_) {
    drawer_ = std::make_unique<DebugDrawer>([this](std::string_view l) { log(l); });
    world_->setDebugDrawer(drawer_.get());
  }
  if (drawer_) {
    drawer_->setDebugMode(mode);
    if (mode == 0) drawer_->begin();
  }
}

std::span<const float> World::softPositions(int handle) const {
  Entry* e = find(handle);
  if (!e || e->kind != BodyKind::Soft) return {};
  return e->positions;
}

std::span<const float> World::softNormals(int handle) const {
  Entry* e = find(handle);
  if (!e || e->kind != BodyKind::Soft) return {};
  return e->normals;
}

const float* World::debugVertices() const { return drawer_ ? drawer_->vertices() : nullptr; }
const float* World::debugColors() const { return drawer_ ? drawer_->colors() : nullptr; }
// The vertex and color pointers stay available with mode zero, but the float count is zero then.
size_t World::debugFloats() const { return drawer_ && debugMode_ != 0 ? drawer_->used() : 0; }

World::Entry* World::find(int handle) const {
  auto it = bodies_.find(handle);
  return it == bodies_.end() ? nullptr : it->second.get();
}

// Searches bodies_ only, so a chassis handed to a vehicle is no longer found here.
btRigidBody* World::rigid(int handle) const {
  Entry* e = find(handle);
  return e && e->kind == BodyKind::Rigid ? static_cast<btRigidBody*>(e->body.get()) : nullptr;
}

void World::insertEntry(std::unique_ptr<Entry> entry) {
  // The user pointer is the Entry itself, which keeps one address while the unique_ptr moves, so
  // later manifold and ray lookups can read the handle from it.
  entry->body->setUserPointer(entry.get());
  order_.push_back(entry.get());
  bodies_[entry->handle] = std::move(entry);
}

static void copyFlags(World::Entry& e, const BodyDesc& d) {
  e.watchCollisions = d.watchCollisions;
  e.reportContactPoints = d.reportContactPoints;
  e.filterPotentialCollisions = d.filterPotentialCollisions;
  e.watchLinearVelocity = d.watchLinearVelocity;
  e.watchAngularVelocity = d.watchAngularVelocity;
}

std::string World::addRigidBody(int handle, const BodyDesc& d) {
  if (find(handle)) return "id already in use";
  if (std::string why = checkCommon(d); !why.empty()) return why;
  // An absent mass means zero, which makes the body static; the mass also decides whether a mesh
  // shape is built as GImpact or BVH.
  const double mass = d.mass.value_or(0);
  BuiltShape built = buildShape(d, mass);
  if (!built.shape) return built.error;

  auto e = std::make_unique<Entry>();
  e->handle = handle;
  e->kind = BodyKind::Rigid;
  e->kinematic = d.isKinematic;
  e->moving = mass != 0;
  copyFlags(*e, d);
  e->motionState = std::make_unique<btDefaultMotionState>(startTransform(d));
  btVector3 inertia(0, 0, 0);
  // Inertia is only computed for bodies with mass and stays zero otherwise.
  if (mass != 0) built.shape->calculateLocalInertia(btScalar(mass), inertia);
  if (d.margin) built.shape->setMargin(btScalar(*d.margin));
  btRigidBody::btRigidBodyConstructionInfo info(btScalar(mass), e->motionState.get(), built.shape.get(), inertia);
  auto body = std::make_unique<btRigidBody>(info);
  if (d.isKinematic) body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
  if (d.restitution) body->setRestitution(btScalar(*d.restitution));
  if (d.friction) body->setFriction(btScalar(*d.friction));
  if (d.rollingFriction) body->setRollingFriction(btScalar(*d.rollingFriction));
  if (d.spinningFriction) body->setSpinningFriction(btScalar(*d.spinningFriction));
  if (d.linearFactor) body->setLinearFactor(bt(*d.linearFactor));
  if (d.linearVelocity) body->setLinearVelocity(bt(*d.linearVelocity));
  if (d.angularFactor) body->setAngularFactor(bt(*d.angularFactor));
  if (d.angularVelocity) body->setAngularVelocity(bt(*d.angularVelocity));
  if (d.disableDeactivation || d.isKinematic) body->setActivationState(DISABLE_DEACTIVATION);

  // The raw pointer is kept because ownership moves into the entry, and then into bodies_, before
  // the body is added to the world.
  btRigidBody* raw = body.get();
  e->body = std::move(body);
  e->shape = std::move(built.shape);
  e->mesh = std::move(built.mesh);
  insertEntry(std::move(e));
  world_->addRigidBody(raw, filterBits(d.group, btBroadphaseProxy::DefaultFilter),
                       filterBits(d.mask, btBroadphaseProxy::AllFilter));
  return {};
}

std::string World::addGhostObject(int handle, const BodyDesc& d) {
  if (find(handle)) return "id already in use";
  if (std::string why = checkCommon(d); !why.empty()) return why;
  // A ghost has no mass of its own; the value only picks the mesh shape variant.
  BuiltShape built = buildShape(d, d.mass.value_or(0));
  if (!built.shape) return built.error;

  auto e = std::make_unique<Entry>();
  e->handle = handle;
  e->kind = BodyKind::Ghost;
  copyFlags(*e, d);
  auto ghost = std::make_unique<btPairCachingGhostObject>();
  ghost->setCollisionShape(built.shape.get());
  ghost->setWorldTransform(startTransform(d));
  // Without contact response the ghost reports overlaps without pushing anything, and the vehicle
  // raycaster ignores it.
  ghost->setCollisionFlags(ghost->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
  btCollisionObject* raw = ghost.get();
  e->body = std::move(ghost);
  e->shape = std::move(built.shape);
  e->mesh = std::move(built.mesh);
  insertEntry(std::move(e));
  world_->addCollisionObject(raw, filterBits(d.group, btBroadphaseProxy::DefaultFilter),
                             filterBits(d.mask, btBroadphaseProxy::AllFilter));
  return {};
}

std::string World::addSoftBody(int handle, const BodyDesc& d) {
  if (!softWorld_) return "Cannot add soft body since we do not have a SoftRigidDynamicsWorld.";
  if (find(handle)) return "id already in use";
  if (std::string why = checkCommon(d); !why.empty()) return why;
  const auto& v = d.vertices;
  const auto& idx = d.indices;
  // Everything is checked before CreateFromTriMesh runs, so a refused description builds nothing.
  if (v.empty() || v.size() % 3 != 0) return "soft body vertices must be a non-empty list of x y z triples";
  if (idx.empty() || idx.size() % 3 != 0) return "soft body indices must be a non-empty list of triangles";
  for (float f : v)
    if (!std::isfinite(f)) return "soft body vertices must be finite numbers";
  const int32_t points = int32_t(v.size() / 3);
  for (int32_t i : idx)
    if (i < 0 || i >= points) return "soft body index out of range";
  // The length must be a whole number no larger than 3e8 before it becomes the size of the two
  // output arrays.
  const double lenValue = d.originalAttributeArrayLen.value_or(0);
  if (!finite(lenValue) || lenValue < 0 || lenValue != std::floor(lenValue) || lenValue > 3e8)
    return "originalAttributeArrayLen must be a whole number >= 0";
  const size_t outLen = size_t(lenValue);
  // assocStart and assocSlots form a packed list of output slots per node: node j writes to
  // assocSlots entries from assocStart[j] up to, but not including, assocStart[j + 1]. With
  // assocStart {0, 2, 3} and assocSlots {0, 4, 1}, node 0 fills slots 0 and 4 and node 1 fills
  // slot 1; slot 4 covers floats 12 to 14, so outLen must be at least 15.
  if (!d.assocStart.empty()) {
    if (d.assocStart.size() > size_t(points) + 1) return "indexAssociation has more entries than vertices";
    for (size_t j = 0; j + 1 < d.assocStart.size(); ++j)
      if (d.assocStart[j] > d.assocStart[j + 1]) return "indexAssociation is malformed";
    if (d.assocStart.front() != 0 || size_t(d.assocStart.back()) != d.assocSlots.size())
      return "indexAssociation is malformed";
    for (int32_t slot : d.assocSlots)
      if (slot < 0 || size_t(slot) * 3 + 3 > outLen) return "indexAssociation slot out of range";
  }

  // The final argument randomizes constraint order; the body returned is owned by the entry made
  // below.
  btSoftBody* sb = btSoftBodyHelpers::CreateFromTriMesh(softWorld_->getWorldInfo(), v.data(), idx.data(),
                                                       int(idx.size() / 3), true);
  if (!sb) return "soft body could not be built";
  btSoftBody::Config& cfg = sb->m_cfg;
  cfg.viterations = 40;
  cfg.piterations = 40;
  cfg.collisions = 0x11;
  cfg.kDF = 0.1f;
  cfg.kDP = 0.01f;
  if (d.pressure) cfg.kPR = btScalar(*d.pressure);
  sb->m_materials[0]->m_kLST = 0.9f;
  sb->m_materials[0]->m_kAST = 0.9f;
  // Without a non-zero mass, the per-node masses the helper set are kept.
  if (d.mass && *d.mass != 0) sb->setTotalMass(btScalar(*d.mass), false);
  if (d.margin) sb->getCollisionShape()->setMargin(btScalar(*d.margin));
  if (d.disableDeactivation) sb->setActivationState(DISABLE_DEACTIVATION);

  auto e = std::make_unique<Entry>();
  e->handle = handle;
  e->kind = BodyKind::Soft;
  copyFlags(*e, d);
  e->body.reset(sb);
  if (!d.assocStart.empty()) {
    e->assocStart.assign(d.assocStart.begin(), d.assocStart.end());
    e->assocSlots.assign(d.assocSlots.begin(), d.assocSlots.end());
  }
  // Both arrays start zeroed, so slots no node maps to read as zero.
  e->positions.assign(outLen, 0.0f);
  e->normals.assign(outLen, 0.0f);
  insertEntry(std::move(e));
  softWorld_->addSoftBody(sb, filterBits(d.group, btBroadphaseProxy::DefaultFilter),
                          filterBits(d.mask, btBroadphaseProxy::AllFilter));
  return {};
}

void World::removeConstraintsOf(const btCollisionObject* object) {
  // Erasing through the returned iterator lets the scan go on after a removal; both bodies are
  // woken so they do not stay asleep where the constraint held them.
  for (auto it = constraintOrder_.begin(); it != constraintOrder_.end();) {
    btTypedConstraint* c = (*it)->constraint.get();
    if (&c->getRigidBodyA() == object || &c->getRigidBodyB() == object) {
      world_->removeConstraint(c);
      c->getRigidBodyA().activate();
      c->getRigidBodyB().activate();
      const int h = (*it)->handle;
      it = constraintOrder_.erase(it);
      constraints_.erase(h);
    } else {
      ++it;
    }
  }
}

bool World::removeBody(int handle) {
  auto it = bodies_.find(handle);
  if (it == bodies_.end()) return false;
  Entry& e = *it->second;
  // A constraint must never outlive one of its bodies.
  removeConstraintsOf(e.body.get());
  // Then the object leaves the world, its pointer leaves order_, and erasing the map entry frees
  // it.
  freeEntry(e);
  order_.erase(std::find(order_.begin(), order_.end(), &e));
  bodies_.erase(it);
  return true;
}

Status World::resetBody(int handle) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  // Only rigid bodies lose their velocities and accumulated forces; other kinds are just woken.
  if (e->kind == BodyKind::Rigid) {
    auto* b = static_cast<btRigidBody*>(e->body.get());
    b->setLinearVelocity(btVector3(0, 0, 0));
    b->setAngularVelocity(btVector3(0, 0, 0));
    b->clearForces();
  }
  e->body->activate();
  return Status::Ok;
}

Status World::setVector(int handle, VectorProp prop, const Vec3& v) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  if (!finite(v)) return Status::Refused;
  const btVector3 b = bt(v);
  // Rigid bodies take every property, and Torque adds to the accumulated torque instead of
  // replacing anything. Soft bodies take only LinearVelocity, and ghosts are left as they are
  // while the call still reports Ok.
  if (e->kind == BodyKind::Rigid) {
    auto* r = static_cast<btRigidBody*>(e->body.get());
    switch (prop) {
      case VectorProp::LinearFactor: r->setLinearFactor(b); break;
      case VectorProp::LinearVelocity: r->setLinearVelocity(b); break;
      case VectorProp::AngularFactor: r->setAngularFactor(b); break;
      case VectorProp::AngularVelocity: r->setAngularVelocity(b); break;
      case VectorProp::Torque: r->applyTorque(b); break;
    }
    r->activate();
  } else if (e->kind == BodyKind::Soft) {
    auto* s = static_cast<btSoftBody*>(e->body.get());
    if (prop == VectorProp::LinearVelocity) s->setVelocity(b);
    s->activate();
  }
  return Status::Ok;
}

Status World::setScalar(int handle, ScalarProp prop, double v) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  if (!finite(v)) return Status::Refused;
  btCollisionObject* o = e->body.get();
  switch (prop) {
    case ScalarProp::RollingFriction: o->setRollingFriction(btScalar(v)); break;
    case ScalarProp::Friction: o->setFriction(btScalar(v)); break;
    case ScalarProp::SpinningFriction: o->setSpinningFriction(btScalar(v)); break;
    case ScalarProp::Restitution: o->setRestitution(btScalar(v)); break;
  }
  return Status::Ok;
}

Status World::setFlag(int handle, FlagProp prop, bool v) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  // These flags only change what simulate writes; the Bullet object is untouched.
  switch (prop) {
    case FlagProp::WatchCollisions: e->watchCollisions = v; break;
    case FlagProp::ReportContactPoints: e->reportContactPoints = v; break;
    case FlagProp::FilterPotentialCollisions: e->filterPotentialCollisions = v; break;
    case FlagProp::WatchLinearVelocity: e->watchLinearVelocity = v; break;
    case FlagProp::WatchAngularVelocity: e->watchAngularVelocity = v; break;
  }
  return Status::Ok;
}

Status World::applyForce(int handle, const Vec3& force, const Vec3& relPos) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  if (!finite(force) || !finite(relPos)) return Status::Refused;
  if (e->kind == BodyKind::Rigid) {
    auto* r = static_cast<btRigidBody*>(e->body.get());
    r->applyForce(bt(force), bt(relPos));
    r->activate();
  } else if (e->kind == BodyKind::Soft) {
    static_cast<btSoftBody*>(e->body.get())->addForce(bt(force));
    e->body->activate();
  }
  return Status::Ok;
}

Status World::applyImpulse(int handle, const Vec3& impulse, const Vec3& relPos) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  if (!finite(impulse) || !finite(relPos)) return Status::Refused;
  if (e->kind == BodyKind::Rigid) {
    auto* r = static_cast<btRigidBody*>(e->body.get());
    r->applyImpulse(bt(impulse), bt(relPos));
    r->activate();
  }
  return Status::Ok;
}

Status World::disableDeactivation(int handle) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  e->body->setActivationState(DISABLE_DEACTIVATION);
  return Status::Ok;
}

Status World::setTransform(int handle, const Vec3& position, const Quat& rotation) {
  Entry* e = find(handle);
  if (!e) return Status::Unknown;
  if (!finite(position) || !usableRotation(rotation)) return Status::Refused;
  const btTransform t = frame(rotation, position);
  e->body->setWorldTransform(t);
  // A rigid body's pose is also read from its motion state and interpolated from its interpolation
  // transform, so both are set to keep the old pose from coming back at the next step or in the
  // object records.
  if (e->kind == BodyKind::Rigid) {
    e->motionState->setWorldTransform(t);
    static_cast<btRigidBody*>(e->body.get())->setInterpolationWorldTransform(t);
  }
  e->body->activate();
  return Status::Ok;
}

std::string World::addConstraint(int handle, const ConstraintDesc& d) {
  // Both bodies must be distinct rigid bodies still in bodies_, so a vehicle's chassis cannot be
  // constrained.
  if (constraints_.count(handle)) return "id already in use";
  btRigidBody* a = rigid(d.body1);
  btRigidBody* b = rigid(d.body2);
  if (!a || !b) return "unknown body";
  if (a == b) return "a constraint needs two different bodies";
  std::unique_ptr<btTypedConstraint> c;
  switch (d.jointType) {
    case JointType::PointToPoint:
      if (!finite(d.pivot1) || !finite(d.pivot2)) return "pivots must be finite numbers";
      c = std::make_unique<btPoint2PointConstraint>(*a, *b, bt(d.pivot1), bt(d.pivot2));
      break;
    case JointType::Hinge: {
      if (!finite(d.pivot1) || !finite(d.pivot2)) return "pivots must be finite numbers";
      if (!finite(d.axis1) || !finite(d.axis2) || bt(d.axis1).length2() == 0 || bt(d.axis2).length2() == 0)
        return "axes must be finite non-zero vectors";
      c = std::make_unique<btHingeConstraint>(*a, *b, bt(d.pivot1), bt(d.pivot2), bt(d.axis1), bt(d.axis2),
                                              d.useReferenceFrameA);
      break;
    }
    case JointType::Slider:
    case JointType::ConeTwist: {
      if (!usableRotation(d.quat1) || !usableRotation(d.quat2) || !finite(d.trans1) || !finite(d.trans2))
        return "frames must be finite, with quaternions of non-zero length";
      const btTransform fa = frame(d.quat1, d.trans1), fb = frame(d.quat2, d.trans2);
      if (d.jointType == JointType::Slider)
        c = std::make_unique<btSliderConstraint>(*a, *b, fa, fb, d.useLinearReferenceFrameA);
      else
        c = std::make_unique<btConeTwistConstraint>(*a, *b, fa, fb);
      break;
    }
  }
  if (!c) return "unknown joint type";
  // The flag asks Bullet to stop collisions between the two linked bodies.
  world_->addConstraint(c.get(), d.disableCollisions);
  auto entry = std::make_unique<ConstraintEntry>();
  entry->handle = handle;
  entry->constraint = std::move(c);
  constraintOrder_.push_back(entry.get());
  constraints_[handle] = std::move(entry);
  return {};
}

bool World::removeConstraint(int handle) {
  auto it = constraints_.find(handle);
  if (it == constraints_.end()) return false;
  btTypedConstraint* c = it->second->constraint.get();
  world_->removeConstraint(c);
  // Bodies held at rest would otherwise sleep on where the constraint left them.
  c->getRigidBodyA().activate();
  c->getRigidBodyB().activate();
  constraintOrder_.erase(std::find(constraintOrder_.begin(), constraintOrder_.end(), it->second.get()));
  constraints_.erase(it);
  return true;
}

std::string World::addVehicle(int handle, const VehicleDesc& d) {
  // Every wheel is checked before anything is created, so a refused vehicle leaves the world as it
  // was.
  if (vehicles_.count(handle)) return "id already in use";
  btRigidBody* chassis = rigid(d.chassis);
  if (!chassis) return "chassis unknown";
  if (!isFilterInt(d.group) || !isFilterInt(d.mask)) return "group and mask must be integers";
  for (const WheelDesc& w : d.wheels) {
    if (!finite(w.pos)) return "wheel position must be finite numbers";
    for (double v : {w.suspensionRestLength, w.radius, w.suspensionStiffness, w.suspensionDamping,
                     w.suspensionCompression, w.friction, w.rollInfluence, w.steering, w.brakes,
                     w.acceleration})
      if (!finite(v)) return "wheel values must be finite numbers";
    if (w.radius <= 0) return "wheel radius must be positive";
    if (w.suspensionRestLength < 0) return "wheel suspensionRestLength must not be negative";
  }
  auto v = std::make_unique<VehicleEntry>();
  v->handle = handle;
  v->raycaster = std::make_unique<FilteredVehicleRaycaster>(
      world_, filterBits(d.group, btBroadphaseProxy::DefaultFilter), filterBits(d.mask, btBroadphaseProxy::AllFilter));
  btRaycastVehicle::btVehicleTuning tuning;
  v->vehicle = std::make_unique<btRaycastVehicle>(tuning, chassis, v->raycaster.get());
  // Axes x, y and z serve as right, up and forward; wheels hang along -y and turn about -x.
  v->vehicle->setCoordinateSystem(0, 1, 2);
  const btVector3 direction(0, -1, 0), axle(-1, 0, 0);
  for (const WheelDesc& w : d.wheels) {
    btWheelInfo& info = v->vehicle->addWheel(bt(w.pos), direction, axle, btScalar(w.suspensionRestLength),
                                             btScalar(w.radius), tuning, w.isFront);
    info.m_suspensionStiffness = btScalar(w.suspensionStiffness);
    info.m_wheelsDampingRelaxation = btScalar(w.suspensionDamping);
    info.m_wheelsDampingCompression = btScalar(w.suspensionCompression);
    info.m_frictionSlip = btScalar(w.friction);
    info.m_rollInfluence = btScalar(w.rollInfluence);
  }
  world_->addAction(v->vehicle.get());
  // The vehicle owns the chassis from now on; body messages no longer reach it.
  auto it = bodies_.find(d.chassis);
  removeConstraintsOf(chassis);
  order_.erase(std::find(order_.begin(), order_.end(), it->second.get()));
  v->chassis = std::move(it->second);
  bodies_.erase(it);
  // Start values are set only after every wheel exists, since i indexes the added wheels.
  for (int i = 0; i < int(d.wheels.size()); ++i) {
    v->vehicle->setSteeringValue(btScalar(d.wheels[i].steering), i);
    v->vehicle->setBrake(btScalar(d.wheels[i].brakes), i);
    v->vehicle->applyEngineForce(btScalar(d.wheels[i].acceleration), i);
  }
  vehicleOrder_.push_back(v.get());
  vehicles_[handle] = std::move(v);
  return {};
}

bool World::removeVehicle(int handle) {
  auto it = vehicles_.find(handle);
  if (it == vehicles_.end()) return false;
  VehicleEntry& v = *it->second;
  world_->removeAction(v.vehicle.get());
  // Takes the chassis out of the world; erasing the vehicle entry then frees the vehicle, its
  // raycaster and the chassis.
  freeEntry(*v.chassis);
  vehicleOrder_.erase(std::find(vehicleOrder_.begin(), vehicleOrder_.end(), &v));
  vehicles_.erase(it);
  return true;
}

Status World::setWheel(int handle, WheelProp prop, int wheel, double value) {
  auto it = vehicles_.find(handle);
  if (it == vehicles_.end()) return Status::Unknown;
  btRaycastVehicle& v = *it->second->vehicle;
  if (wheel < 0 || wheel >= v.getNumWheels() || !finite(value)) return Status::Refused;
  switch (prop) {
    case WheelProp::Steering: v.setSteeringValue(btScalar(value), wheel); break;
    case WheelProp::Brake: v.setBrake(btScalar(value), wheel); break;
    case WheelProp::EngineForce: v.applyEngineForce(btScalar(value), wheel); break;
  }
  v.getRigidBody()->activate();
  return Status::Ok;
}

StepTiming World::simulate(double dt) {
  StepTiming t;
  // A negative or non-finite step becomes zero, so the call still writes fresh records.
  if (!finite(dt) || dt < 0) dt = 0;
  if (drawer_ && debugMode_ != 0) drawer_->begin();
  // Bullet answers the sub-steps the elapsed time asked for; it runs at most
  // kMaxSubSteps of them and drops the rest, so only those count as simulated.
  t.steps = std::min(world_->stepSimulation(btScalar(dt), kMaxSubSteps, btScalar(kFixedStep)), kMaxSubSteps);
  // Example: dt = 0.04 runs 2 sub-steps, so timeCalculated is 1/30, timeLeft is about 0.0067 and
  // alpha is about 0.4, the fraction of a step not simulated.
  t.timeCalculated = t.steps * kFixedStep;
  t.timeLeft = dt - t.timeCalculated;
  totalTime_ += t.timeCalculated;
  t.totalTime = totalTime_;
  t.alpha = t.timeLeft / kFixedStep;

  // The three header words hold the object, vehicle and collision counts; they start at zero and
  // each writer fills its own with setInt.
  results_.clear();
  results_.putInt(0);
  results_.putInt(0);
  results_.putInt(0);
  writeObjects();
  writeVehicles();
  writeCollisions();
  if (drawer_ && debugMode_ != 0) world_->debugDrawWorld();
  return t;
}

// Records follow order_. A rigid record is tag 0, handle, flags and pose, then linear and angular
// velocity when flag bits 1 and 2 ask. A soft record is tag 1, handle and output length, with the
// arrays read through softPositions and softNormals. A ghost record is tag 2, handle, count and
// the overlapping rigid bodies' handles. Kinematic and static rigid bodies, and ghosts with no
// overlaps, write nothing.
void World::writeObjects() {
  int count = 0;
  for (Entry* e : order_) {
    if (e->kinematic) continue;
    switch (e->kind) {
      case BodyKind::Rigid: {
        if (!e->moving) continue;
        const auto* body = static_cast<const btRigidBody*>(e->body.get());
        btTransform t;
        e->motionState->getWorldTransform(t);
        const int flags = (e->watchLinearVelocity ? 1 : 0) | (e->watchAngularVelocity ? 2 : 0);
        results_.putInt(0);
        results_.putInt(e->handle);
        results_.putInt(flags);
        putPose(results_, t);
        if (flags & 1) putVec(results_, body->getLinearVelocity());
        if (flags & 2) putVec(results_, body->getAngularVelocity());
        ++count;
        break;
      }
      case BodyKind::Soft: {
        auto* sb = static_cast<btSoftBody*>(e->body.get());
        auto& pos = e->positions;
        auto& nor = e->normals;
        const int nodes = sb->m_nodes.size();
        const int assocNodes = e->assocStart.empty() ? 0 : int(e->assocStart.size()) - 1;
        // Only nodes covered by both the node list and assocStart are copied; the slot ranges were
        // checked when the body was added.
        for (int j = 0; j < nodes && j < assocNodes; ++j) {
          const btSoftBody::Node& n = sb->m_nodes[j];
          for (int32_t k = e->assocStart[j]; k < e->assocStart[j + 1]; ++k) {
            const size_t at = size_t(e->assocSlots[k]) * 3;
            pos[at] = n.m_x.x(), pos[at + 1] = n.m_x.y(), pos[at + 2] = n.m_x.z();
            nor[at] = n.m_n.x(), nor[at + 1] = n.m_n.y(), nor[at + 2] = n.m_n.z();
          }
        }
        results_.putInt(1);
        results_.putInt(e->handle);
        results_.putInt(int32_t(pos.size()));
        ++count;
        break;
      }
      case BodyKind::Ghost: {
        auto* ghost = static_cast<btPairCachingGhostObject*>(e->body.get());
        const int n = ghost->getNumOverlappingObjects();
        if (n == 0) continue;
        results_.putInt(2);
        results_.putInt(e->handle);
        // The count word is reserved first and patched once the rigid overlaps are counted; -1
        // stands for an object without an Entry.
        const size_t countAt = results_.size();
        results_.putInt(0);
        int listed = 0;
        for (int i = 0; i < n; ++i) {
          const btCollisionObject* o = ghost->getOverlappingObject(i);
          if (!btRigidBody::upcast(o)) continue;
          const auto* other = static_cast<const Entry*>(o->getUserPointer());
          results_.putInt(other ? other->handle : -1);
          ++listed;
        }
        results_.setInt(countAt, listed);
        ++count;
        break;
      }
    }
  }
  results_.setInt(0, count);
}

void World::writeVehicles() {
  // Each vehicle writes handle, speed in km/h, chassis pose, wheel count and one pose per wheel,
  // refreshed here with interpolation on.
  for (VehicleEntry* v : vehicleOrder_) {
    btRaycastVehicle& vehicle = *v->vehicle;
    results_.putInt(v->handle);
    results_.putFloat(vehicle.getCurrentSpeedKmHour());
    putPose(results_, vehicle.getChassisWorldTransform());
    results_.putInt(vehicle.getNumWheels());
    for (int i = 0; i < vehicle.getNumWheels(); ++i) {
      vehicle.updateWheelTransform(i, true);
      putPose(results_, vehicle.getWheelTransformWS(i));
    }
  }
  results_.setInt(1, int32_t(vehicleOrder_.size()));
}

void World::writeCollisions() {
  // A manifold is written when either body watches collisions, and it carries contact points when
  // either asks. It is dropped for having no contacts only when both bodies ask for that filter.
  // Each record is the manifold index, both handles (-1 without an Entry), both linear velocities
  // (zero for non-rigid objects), the points flag, the contact count and, when points is set, 13
  // floats per contact.
  int count = 0;
  const int manifolds = dispatcher_->getNumManifolds();
  for (int i = 0; i < manifolds; ++i) {
    btPersistentManifold* m = dispatcher_->getManifoldByIndexInternal(i);
    const auto* a = static_cast<const Entry*>(m->getBody0()->getUserPointer());
    const auto* b = static_cast<const Entry*>(m->getBody1()->getUserPointer());
    const bool watched = (a && a->watchCollisions) || (b && b->watchCollisions);
    if (!watched) continue;
    const bool points = (a && a->reportContactPoints) || (b && b->reportContactPoints);
    const bool filter = a && b && a->filterPotentialCollisions && b->filterPotentialCollisions;
    const int contacts = m->getNumContacts();
    if (filter && contacts == 0) continue;
    const btRigidBody* ra = btRigidBody::upcast(m->getBody0());
    const btRigidBody* rb = btRigidBody::upcast(m->getBody1());
    results_.putInt(i);
    results_.putInt(a ? a->handle : -1);
    results_.putInt(b ? b->handle : -1);
    putVec(results_, ra ? ra->getLinearVelocity() : btVector3(0, 0, 0));
    putVec(results_, rb ? rb->getLinearVelocity() : btVector3(0, 0, 0));
    results_.putInt(points ? 1 : 0);
    results_.putInt(contacts);
    if (points) {
      for (int c = 0; c < contacts; ++c) {
        const btManifoldPoint& p = m->getContactPoint(c);
        results_.putFloat(p.getDistance());
        putVec(results_, p.getPositionWorldOnA());
        putVec(results_, p.m_localPointA);
        putVec(results_, p.getPositionWorldOnB());
        putVec(results_, p.m_localPointB);
      }
    }
    ++count;
  }
  results_.setInt(2, count);
}

bool World::raycast(const Vec3& from, const Vec3& to, QueryType type) {
  query_.clear();
  // query_ starts with a hit count of zero, so refused input still leaves a readable result.
  query_.putInt(0);
  if (!finite(from) || !finite(to)) return false;
  const btVector3 a = bt(from), b = bt(to);
  // Closest writes at most one hit and All writes every hit; each hit is a handle, a world point
  // and a world normal.
  if (type == QueryType::Closest) {
    btCollisionWorld::ClosestRayResultCallback cb(a, b);
    world_->rayTest(a, b, cb);
    if (cb.hasHit()) {
      const auto* e = static_cast<const Entry*>(cb.m_collisionObject->getUserPointer());
      query_.setInt(0, 1);
      query_.putInt(e ? e->handle : -1);
      putVec(query_, cb.m_hitPointWorld);
      putVec(query_, cb.m_hitNormalWorld);
    }
  } else {
    btCollisionWorld::AllHitsRayResultCallback cb(a, b);
    world_->rayTest(a, b, cb);
    const int n = cb.m_collisionObjects.size();
    query_.setInt(0, n);
    for (int i = 0; i < n; ++i) {
      const auto* e = static_cast<const Entry*>(cb.m_collisionObjects[i]->getUserPointer());
      query_.putInt(e ? e->handle : -1);
      putVec(query_, cb.m_hitPointWorld[i]);
      putVec(query_, cb.m_hitNormalWorld[i]);
    }
  }
  return true;
}

bool World::sweepSphere(const Vec3& from, const Vec3& to, double radius) {
  query_.clear();
  query_.putInt(0);
  if (!finite(from) || !finite(to) || !finite(radius) || radius <= 0) return false;
  const btVector3 a = bt(from), b = bt(to);
  // The sphere exists only for this call and is moved from one point to the other without
  // rotation; the first hit is written in the same layout as a ray hit.
  btSphereShape sphere{btScalar(radius)};
  btTransform ta, tb;
  ta.setIdentity();
  tb.setIdentity();
  ta.setOrigin(a);
  tb.setOrigin(b);
  btCollisionWorld::ClosestConvexResultCallback cb(a, b);
  world_->convexSweepTest(&sphere, ta, tb, cb);
  if (cb.hasHit()) {
    const auto* e = static_cast<const Entry*>(cb.m_hitCollisionObject->getUserPointer());
    query_.setInt(0, 1);
    query_.putInt(e ? e->handle : -1);
    putVec(query_, cb.m_hitPointWorld);
    putVec(query_, cb.m_hitNormalWorld);
  }
  return true;
}

}  // namespace physics
