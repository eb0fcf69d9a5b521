// The physics world: one Bullet dynamics world with its bodies, constraints and
// vehicles, stepped by the worker shell. Bodies, constraints and vehicles are
// addressed by integer handles that the shell maps to its string ids.
//
// Results of a step and of a query leave the world as one flat stream of
// 32-bit words (floats and integers side by side, see ResultStream) so the
// shell reads them through two typed-array views without one call per value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class btBroadphaseInterface;
class btCollisionConfiguration;
class btCollisionDispatcher;
class btCollisionObject;
class btCollisionShape;
class btConstraintSolver;
class btDiscreteDynamicsWorld;
class btGhostPairCallback;
class btSoftBodySolver;
class btSoftRigidDynamicsWorld;
class btRigidBody;
class btTypedConstraint;
class btRaycastVehicle;
class btVehicleRaycaster;
class btMotionState;
struct btSoftBodyWorldInfo;

namespace physics {

class DebugDrawer;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};
struct Quat {
  double x = 0, y = 0, z = 0, w = 1;
};

enum class ShapeType : int {
  Box = 0,
  BBox,
  Sphere,
  BSphere,
  Cylinder,
  BCylinder,
  Cone,
  Mesh,
  ConvexHull,
};

// Collider of a body description. Optional fields are the ones the page may
// leave out; which of them a shape needs is checked when the body is added.
struct ShapeDesc {
  ShapeType type = ShapeType::Box;
  std::optional<Vec3> size, min, max, center, baseCenter;
  std::optional<double> radius, height;
};

// Body description as received from the page, reduced to what the world reads.
struct BodyDesc {
  ShapeDesc shape;
  std::optional<Vec3> position;
  std::optional<Quat> rotation;
  std::optional<double> mass, margin, restitution, friction, rollingFriction, spinningFriction,
      pressure;
  std::optional<Vec3> linearFactor, linearVelocity, angularFactor, angularVelocity;
  bool isKinematic = false;
  bool disableDeactivation = false;
  bool watchCollisions = false;
  bool reportContactPoints = false;
  bool filterPotentialCollisions = false;
  bool watchLinearVelocity = false;
  bool watchAngularVelocity = false;
  std::optional<double> group, mask;
  // Mesh and hull colliders: x y z triples (9 numbers per triangle for meshes).
  // Soft bodies: node positions, triangle indices and, per node, the original
  // vertex slots it feeds (assocStart has one entry per node plus one).
  std::span<const float> vertices;
  std::span<const int32_t> indices;
  std::span<const int32_t> assocStart;
  std::span<const int32_t> assocSlots;
  std::optional<double> originalAttributeArrayLen;
};

enum class JointType : int { PointToPoint = 0, Hinge, Slider, ConeTwist };

struct ConstraintDesc {
  JointType jointType = JointType::PointToPoint;
  int body1 = -1, body2 = -1;
  bool disableCollisions = false;
  Vec3 pivot1, pivot2, axis1, axis2;  // point-to-point and hinge
  bool useReferenceFrameA = false;    // hinge
  Quat quat1, quat2;                  // slider and cone-twist frames
  Vec3 trans1, trans2;
  bool useLinearReferenceFrameA = false;  // slider
};

struct WheelDesc {
  Vec3 pos;
  bool isFront = false;
  double suspensionRestLength = 0.6, radius = 0.1, suspensionStiffness = 20,
         suspensionDamping = 2.3, suspensionCompression = 4.4, friction = 1000,
         rollInfluence = 0.2, steering = 0, brakes = 0, acceleration = 0;
};

struct VehicleDesc {
  int chassis = -1;
  std::vector<WheelDesc> wheels;
  std::optional<double> group, mask;
};

enum class BodyKind : int { Rigid = 0, Soft = 1, Ghost = 2 };
enum class VectorProp : int { LinearFactor = 0, LinearVelocity, AngularFactor, AngularVelocity, Torque };
enum class ScalarProp : int { RollingFriction = 0, Friction, SpinningFriction, Restitution };
enum class FlagProp : int {
  WatchCollisions = 0,
  ReportContactPoints,
  FilterPotentialCollisions,
  WatchLinearVelocity,
  WatchAngularVelocity,
};
enum class WheelProp : int { Steering = 0, Brake, EngineForce };

// Outcome of a message addressed to a body, constraint or vehicle.
enum class Status : int { Ok = 0, Unknown = 1, Refused = 2 };

// Words of a result stream; a word is read as float or as int32 by position.
//
// Step stream:
//   objectCount, vehicleCount, collisionCount
//   objects:   kind 0 rigid:  0, handle, flags (1 linear, 2 angular velocity),
//                             px py pz qx qy qz qw [lx ly lz] [ax ay az]
//              kind 1 soft:   1, handle, length (floats; see softPositions)
//              kind 2 ghost:  2, handle, count, handle...
//   vehicles:  handle, speed, px py pz qx qy qz qw, wheelCount, per wheel px..qw
//   collisions: manifoldIndex, handle1, handle2, v1xyz, v2xyz, withPoints, count,
//              withPoints: per contact distance, world1 xyz, local1 xyz,
//                                    world2 xyz, local2 xyz
// Query stream: count, per hit: handle, px py pz nx ny nz
// A handle of -1 stands for an object without description.
class ResultStream {
 public:
  void clear() { words_.clear(); }
  void putInt(int32_t v) { words_.push_back(static_cast<uint32_t>(v)); }
  void putFloat(float v);
  void setInt(size_t at, int32_t v) { words_[at] = static_cast<uint32_t>(v); }
  size_t size() const { return words_.size(); }
  const uint32_t* data() const { return words_.data(); }
  int32_t intAt(size_t i) const { return static_cast<int32_t>(words_[i]); }
  float floatAt(size_t i) const;

 private:
  std::vector<uint32_t> words_;
};

struct StepTiming {
  int steps = 0;
  double timeCalculated = 0, timeLeft = 0, totalTime = 0, alpha = 0;
};

enum class QueryType : int { Closest = 0, AllHits = 1 };

class World {
 public:
  using Logger = std::function<void(std::string_view)>;

  explicit World(bool softBodies, Logger log = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Removes and frees everything, then builds a new world.
  void reset(bool softBodies);
  // Removes and frees all constraints, bodies and vehicles; keeps the world.
  void clear();
  bool isSoftRigid() const { return softWorld_ != nullptr; }

  bool setGravity(const Vec3& g);
  void setDebugMode(int mode);

  // Adding returns an empty text on success, else why the description was
  // refused; a refused description leaves the world untouched. The handle must
  // not be in use.
  std::string addRigidBody(int handle, const BodyDesc& desc);
  std::string addGhostObject(int handle, const BodyDesc& desc);
  std::string addSoftBody(int handle, const BodyDesc& desc);
  // Removes the body of any kind and the constraints that hold it.
  bool removeBody(int handle);
  bool hasBody(int handle) const { return bodies_.count(handle) != 0; }

  Status resetBody(int handle);
  Status setVector(int handle, VectorProp prop, const Vec3& v);
  Status setScalar(int handle, ScalarProp prop, double v);
  Status setFlag(int handle, FlagProp prop, bool v);
  Status applyForce(int handle, const Vec3& force, const Vec3& relPos);
  Status applyImpulse(int handle, const Vec3& impulse, const Vec3& relPos);
  Status disableDeactivation(int handle);
  Status setTransform(int handle, const Vec3& position, const Quat& rotation);

  // Empty text on success; Unknown bodies give "unknown body" (nothing is added).
  std::string addConstraint(int handle, const ConstraintDesc& desc);
  bool removeConstraint(int handle);
  bool hasConstraint(int handle) const { return constraints_.count(handle) != 0; }

  // The chassis leaves the body registry: the vehicle owns it from now on.
  std::string addVehicle(int handle, const VehicleDesc& desc);
  bool removeVehicle(int handle);
  bool hasVehicle(int handle) const { return vehicles_.count(handle) != 0; }
  Status setWheel(int handle, WheelProp prop, int wheel, double value);

  // One simulation step of dt seconds (fixed 1/60 s internal steps, at most
  // 10 of them); fills the step stream and, with the drawer on, the debug lines.
  StepTiming simulate(double dt);
  const ResultStream& results() const { return results_; }
  double totalTime() const { return totalTime_; }
  void resetTotalTime() { totalTime_ = 0; }

  // Queries fill the query stream; false when the input was refused.
  bool raycast(const Vec3& from, const Vec3& to, QueryType type);
  bool sweepSphere(const Vec3& from, const Vec3& to, double radius);
  const ResultStream& queryResults() const { return query_; }

  // Output lists of a soft body, filled by the last step.
  std::span<const float> softPositions(int handle) const;
  std::span<const float> softNormals(int handle) const;

  // Debug lines of the last step: 3 floats per vertex.
  const float* debugVertices() const;
  const float* debugColors() const;
  size_t debugFloats() const;

  size_t bodyCount() const { return bodies_.size(); }

  struct Entry;

 private:
  struct ConstraintEntry;
  struct VehicleEntry;

  void build(bool softBodies);
  void destroy();
  void log(std::string_view line) const;
  Entry* find(int handle) const;
  btRigidBody* rigid(int handle) const;
  void insertEntry(std::unique_ptr<Entry> entry);
  void freeEntry(Entry& entry);
  void removeConstraintsOf(const btCollisionObject* object);
  void writeObjects();
  void writeVehicles();
  void writeCollisions();

  Logger log_;
  int debugMode_ = 0;
  double totalTime_ = 0;

  btCollisionConfiguration* config_ = nullptr;
  btCollisionDispatcher* dispatcher_ = nullptr;
  btBroadphaseInterface* broadphase_ = nullptr;
  btConstraintSolver* solver_ = nullptr;
  btSoftBodySolver* softSolver_ = nullptr;
  btDiscreteDynamicsWorld* world_ = nullptr;
  btSoftRigidDynamicsWorld* softWorld_ = nullptr;
  btGhostPairCallback* ghostPairCallback_ = nullptr;

  std::unordered_map<int, std::unique_ptr<Entry>> bodies_;
  std::vector<Entry*> order_;  // insertion order of the registered bodies
  std::unordered_map<int, std::unique_ptr<ConstraintEntry>> constraints_;
  std::vector<ConstraintEntry*> constraintOrder_;
  std::unordered_map<int, std::unique_ptr<VehicleEntry>> vehicles_;
  std::vector<VehicleEntry*> vehicleOrder_;

  std::unique_ptr<DebugDrawer> drawer_;
  ResultStream results_;
  ResultStream query_;
};

}  // namespace physics
