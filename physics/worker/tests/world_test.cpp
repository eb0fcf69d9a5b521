/*
 * Behaviour tests for World: rigid bodies settling and bouncing, kinematic and ghost objects,
 * watched velocities, fixed sub-stepping, vehicles, constraints, collision reports, debug lines,
 * clear and reset, and soft bodies. Each test builds its own World and adds bodies through the
 * scene.h helpers. A World built with true is soft-rigid, as the log line in the clear test shows.
 * Each test then reads the decoded result of the last step. Many checks rely on a body being
 * reported only when it has something to send: the static ground, a kinematic body, a vehicle's
 * chassis and a ghost without overlaps are all absent.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scene.h"

using namespace physics;
using namespace physics::test;

namespace {

TEST(World, BoxFallingOnPlaneComesToRestOnIt) {
  World w(false);
  add(w, 1, ground());
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  const StepResult r = run(w, 240);
  ASSERT_EQ(r.objects.size(), 1u) << "the static ground sends nothing";
  const ObjectUpdate& o = r.objects[0];
  EXPECT_EQ(o.handle, 2);
  // The ground top is at 0 and half the box height is 0.5.
  EXPECT_NEAR(o.pos[1], 0.5, 0.02);
  EXPECT_NEAR(o.pos[0], 0, 0.01);
  // A fourth quaternion component near ±1 means almost no rotation, with either sign accepted.
  EXPECT_NEAR(std::abs(o.rot[3]), 1, 1e-3);
  // The box does not watch its velocity, so none is sent.
  EXPECT_FALSE(o.hasLinear);
}

TEST(World, RestitutionMakesASphereBounce) {
  auto highestAfterFirstContact = [](double restitution) {
    World w(false);
    BodyDesc g = ground();
    g.restitution = restitution;
    add(w, 1, g);
    BodyDesc s = sphere(0.5, {0, 3, 0}, 1);
    s.restitution = restitution;
    add(w, 2, s);
    bool touched = false;
    float highest = 0;
    for (int i = 0; i < 240; ++i) {
      w.simulate(1.0 / 60);
      // Index 0 is the sphere, since the static ground is not reported.
      const float y = decodeStep(w.results()).objects.at(0).pos[1];
      // A centre within 0.05 of the 0.5 resting height counts as the first contact.
      if (y < 0.55) touched = true;
      // The peak is tracked only after contact, so the 3 m start height never counts.
      if (touched) highest = std::max(highest, y);
    }
    return highest;
  };
  // With restitution 0.9 on both bodies the sphere must rebound above 1.5; with 0 it stays near
  // its resting height.
  EXPECT_GT(highestAfterFirstContact(0.9), 1.5);
  EXPECT_LT(highestAfterFirstContact(0.0), 0.6);
}

TEST(World, KinematicBodyIsNotReportedButMovesWithItsTransform) {
  World w(false);
  BodyDesc k = box({1, 1, 1}, {0, 0, 0}, 1);
  k.isKinematic = true;
  add(w, 7, k);
  // Despite mass 1, a kinematic body sends no updates.
  EXPECT_TRUE(run(w, 10).objects.empty());
  ASSERT_EQ(w.setTransform(7, {5, 0, 0}, Quat{}), Status::Ok);
  // One step runs between the move and the ray query.
  run(w, 1);
  ASSERT_TRUE(w.raycast({5, 10, 0}, {5, -10, 0}, QueryType::Closest));
  auto hits = decodeQuery(w.queryResults());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].handle, 7);
  // The ray hits the top face: centre y 0 plus half of size 1.
  EXPECT_NEAR(hits[0].point[1], 0.5, 1e-3);
}

TEST(World, GhostReportsTheRigidBodiesInsideIt) {
  World w(true);
  add(w, 1, ground());
  add(w, 2, box({1, 1, 1}, {0, 0.5, 0}, 1));
  // A 3 m ghost centred at y 1 encloses the box resting at 0.5.
  BodyDesc ghost = box({3, 3, 3}, {0, 1, 0}, 0);
  ASSERT_EQ(w.addGhostObject(3, ghost), "");
  // Placed at x 20, well away from every other body.
  BodyDesc empty = box({1, 1, 1}, {20, 5, 0}, 0);
  ASSERT_EQ(w.addGhostObject(4, empty), "");
  const StepResult r = run(w, 5);
  const ObjectUpdate* g = findObject(r, 3);
  ASSERT_NE(g, nullptr);
  // 2 is the kind value for a ghost in the decoded update; the soft body test expects 1.
  EXPECT_EQ(g->kind, 2);
  EXPECT_NE(std::find(g->overlaps.begin(), g->overlaps.end(), 2), g->overlaps.end());
  EXPECT_EQ(findObject(r, 4), nullptr) << "a ghost without overlaps sends nothing";
  // The box is not stopped by the ghost: it keeps resting on the ground.
  EXPECT_NEAR(findObject(r, 2)->pos[1], 0.5, 0.02);
}

TEST(World, WatchedVelocitiesAreReported) {
  World w(false);
  BodyDesc b = box({1, 1, 1}, {0, 10, 0}, 1);
  b.watchLinearVelocity = true;
  b.angularVelocity = Vec3{0, 2, 0};
  add(w, 1, b);
  StepResult r = run(w, 30);
  ASSERT_TRUE(r.objects[0].hasLinear);
  // Angular velocity was set but not watched, so none is sent.
  EXPECT_FALSE(r.objects[0].hasAngular);
  // After 30 steps of 1/60 s (0.5 s) of free fall, v = -g·t, which is about -4.9, within 0.2 of
  // -5.
  EXPECT_NEAR(r.objects[0].linear[1], -10 * 0.5, 0.2);
  // Turning on the watch with setFlag shows up in the very next step.
  ASSERT_EQ(w.setFlag(1, FlagProp::WatchAngularVelocity, true), Status::Ok);
  r = run(w, 1);
  ASSERT_TRUE(r.objects[0].hasAngular);
  EXPECT_NEAR(r.objects[0].angular[1], 2, 0.1);
}

TEST(World, StepRunsAtMostTenFixedSubSteps) {
  World w(false);
  // 1 s at 60 Hz would need 60 sub-steps; the cap stops at 10.
  StepTiming t = w.simulate(1.0);
  EXPECT_EQ(t.steps, 10);
  EXPECT_NEAR(t.timeCalculated, 10.0 / 60, 1e-9);
  EXPECT_NEAR(t.timeLeft, 1.0 - 10.0 / 60, 1e-9);
  EXPECT_NEAR(t.totalTime, 10.0 / 60, 1e-9);
  // alpha is the leftover time measured in sub-steps: (1 - 10/60)·60 = 50.
  EXPECT_NEAR(t.alpha, t.timeLeft * 60, 1e-9);
  t = w.simulate(1.0 / 60);
  EXPECT_EQ(t.steps, 1);
  // totalTime accumulates across calls: 10/60 + 1/60.
  EXPECT_NEAR(t.totalTime, 11.0 / 60, 1e-9);
}

// Chassis on four wheels over a ground slab; returns the chassis position after
// driving with the given engine force and front steering.
struct Drive {
  float x, z, speed;
};
// A fresh world per call, so the three drives in the test do not affect each other.
Drive drive(double force, double steering) {
  World w(false);
  add(w, 1, ground());
  // An 800 kg chassis of 2 × 0.6 × 4 at y 1.2, with its bottom 0.9 above the ground.
  BodyDesc chassis = box({2, 0.6, 4}, {0, 1.2, 0}, 800);
  add(w, 2, chassis);
  VehicleDesc v;
  v.chassis = 2;
  for (int i = 0; i < 4; ++i) {
    WheelDesc wd;
    // Wheels 0 and 1 are front at z +1.5, and 2 and 3 rear at z -1.5. Odd indices sit at x +1,
    // even ones at x -1.
    wd.pos = Vec3{i % 2 ? 1.0 : -1.0, -0.2, i < 2 ? 1.5 : -1.5};
    wd.isFront = i < 2;
    wd.radius = 0.4;
    wd.suspensionRestLength = 0.6;
    wd.friction = 1000;
    v.wheels.push_back(wd);
  }
  EXPECT_EQ(w.addVehicle(10, v), "");
  EXPECT_FALSE(w.hasBody(2)) << "the vehicle owns its chassis";
  // Once owned by the vehicle, the old body handle is unknown to body setters.
  EXPECT_EQ(w.setVector(2, VectorProp::LinearVelocity, {0, 5, 0}), Status::Unknown);
  // One second for the chassis to settle on its suspension before driving.
  run(w, 60);
  for (int i = 0; i < 4; ++i) {
    // Engine force goes to the rear wheels 2 and 3 only; steering goes to the front wheels only.
    EXPECT_EQ(w.setWheel(10, WheelProp::EngineForce, i, i < 2 ? 0 : force), Status::Ok);
    if (i < 2) EXPECT_EQ(w.setWheel(10, WheelProp::Steering, i, steering), Status::Ok);
  }
  const StepResult r = run(w, 180);
  EXPECT_EQ(r.objects.size(), 0u) << "the chassis is reported as a vehicle only";
  EXPECT_EQ(r.vehicles.size(), 1u);
  const VehicleUpdate& u = r.vehicles.at(0);
  EXPECT_EQ(u.handle, 10);
  EXPECT_EQ(u.wheels.size(), 4u);
  // The update u was copied before removal, so it stays valid.
  EXPECT_TRUE(w.removeVehicle(10));
  EXPECT_FALSE(w.hasVehicle(10));
  // One step after removal runs the world without the vehicle.
  run(w, 1);
  return {u.pos[0], u.pos[2], u.speed};
}

TEST(World, VehicleMovesWhenAcceleratedAndTurnsWhenSteered) {
  const Drive still = drive(0, 0);
  const Drive straight = drive(2000, 0);
  const Drive steered = drive(2000, 0.4);
  // Without force the car drifts less than 0.2 along z; with 2000 on the rear wheels it covers
  // more than 3 along z while staying within 0.3 of x 0.
  EXPECT_LT(std::abs(still.z), 0.2);
  EXPECT_GT(std::abs(straight.z), 3);
  EXPECT_GT(std::abs(straight.speed), 5);
  EXPECT_LT(std::abs(straight.x), 0.3);
  // Steering 0.4 on the front wheels must move it more than 1 sideways.
  EXPECT_GT(std::abs(steered.x), 1.0);
}

TEST(World, VehicleMessagesForUnknownIdsDoNothing) {
  World w(false);
  EXPECT_EQ(w.setWheel(99, WheelProp::Brake, 0, 1), Status::Unknown);
  EXPECT_FALSE(w.removeVehicle(99));
  VehicleDesc v;
  // No body 5 exists, so the vehicle is refused and not registered.
  v.chassis = 5;
  EXPECT_NE(w.addVehicle(1, v), "");
  EXPECT_FALSE(w.hasVehicle(1));
}

struct ConstraintCase {
  const char* name;
  ConstraintDesc desc;
};
void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }


// Body 1 sits at y 5 and body 2 at y 3 in the tests. pivot1 (0,-1,0) and pivot2 (0,1,0) both name
// the point y 4. trans1 puts body 1's frame 2 below it, at body 2's origin.
ConstraintDesc joint(JointType type) {
  ConstraintDesc d;
  d.jointType = type;
  d.body1 = 1;
  d.body2 = 2;
  d.pivot1 = {0, -1, 0};
  d.pivot2 = {0, 1, 0};
  d.axis1 = d.axis2 = {1, 0, 0};
  d.trans1 = {0, -2, 0};
  d.trans2 = {0, 0, 0};
  if (type == JointType::ConeTwist) {
    // Cone-twist frames meet at the midpoint y 4 instead, like the pivots.
    d.trans1 = {0, -1, 0};
    d.trans2 = {0, 1, 0};
  }
  return d;
}

class Constraints : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(Constraints, HoldTheirBodiesUntilRemoved) {
  World w(false);
  add(w, 0, ground());
  // Body 1 has mass 0, so it is the fixed anchor; body 2 hangs 2 below it.
  add(w, 1, box({0.5, 0.5, 0.5}, {0, 5, 0}, 0));
  add(w, 2, box({0.5, 0.5, 0.5}, {0, 3, 0}, 1));
  ASSERT_EQ(w.addConstraint(100, GetParam().desc), "");
  StepResult r = run(w, 120);
  // A held body stays near y 3, above 2.5; a free one would reach the ground within the 2 s.
  EXPECT_GT(findObject(r, 2)->pos[1], 2.5) << GetParam().name << " lets the body fall";
  ASSERT_TRUE(w.removeConstraint(100));
  // A second removal of the same id fails.
  EXPECT_FALSE(w.removeConstraint(100));
  r = run(w, 180);
  // A box of size 0.5 rests with its centre at 0.25, below the 0.5 threshold.
  EXPECT_LT(findObject(r, 2)->pos[1], 0.5) << "falls once the constraint is gone";
}

INSTANTIATE_TEST_SUITE_P(World, Constraints,
                         ::testing::Values(ConstraintCase{"pointToPoint", joint(JointType::PointToPoint)},
                                           ConstraintCase{"hinge", joint(JointType::Hinge)},
                                           ConstraintCase{"slider", joint(JointType::Slider)},
                                           ConstraintCase{"coneTwist", joint(JointType::ConeTwist)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(World, RemovingABodyTakesItsConstraintsWithIt) {
  World w(false);
  add(w, 1, box({1, 1, 1}, {0, 5, 0}, 0));
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  ASSERT_EQ(w.addConstraint(9, joint(JointType::PointToPoint)), "");
  // Removing the anchor also removes constraint 9 at once.
  ASSERT_TRUE(w.removeBody(1));
  EXPECT_FALSE(w.hasConstraint(9));
  run(w, 10);  // must not touch the freed body
  // Handle 1 no longer names a body, so a new constraint on it is refused.
  EXPECT_NE(w.addConstraint(10, joint(JointType::Hinge)), "") << "body 1 is gone";
}

struct CollisionCase {
  const char* name;
  // The A flags apply to the box and the B flags to the ground. reportA asks for contact points on
  // the box.
  bool watchA, watchB, reportA, filterA, filterB;
  double gap;  // between the box and the ground; > 0.02 leaves a manifold without contacts
  bool reported, withPoints;
};
void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }


class Collisions : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(Collisions, AreReportedOnlyWhenWatchedAndFilteredAsAsked) {
  const CollisionCase& c = GetParam();
  World w(false);
  // With a gap, gravity is off, so the box hovers within contact-processing distance without
  // touching. With no gap it rests on the ground under gravity.
  ASSERT_TRUE(w.setGravity({0, c.gap > 0 ? 0.0 : -9.81, 0}));
  BodyDesc g = ground();
  g.watchCollisions = c.watchB;
  g.filterPotentialCollisions = c.filterB;
  add(w, 1, g);
  BodyDesc b = box({1, 1, 1}, {0, 0.5 + c.gap, 0}, 1);
  b.watchCollisions = c.watchA;
  b.reportContactPoints = c.reportA;
  b.filterPotentialCollisions = c.filterA;
  add(w, 2, b);
  const StepResult r = run(w, 10);
  // At most one collision record is expected for the single pair.
  ASSERT_EQ(r.collisions.size(), c.reported ? 1u : 0u);
  if (!c.reported) return;
  const Collision& k = r.collisions[0];
  // The two handles may come in either order.
  EXPECT_TRUE((k.handle1 == 1 && k.handle2 == 2) || (k.handle1 == 2 && k.handle2 == 1));
  EXPECT_EQ(k.withPoints, c.withPoints);
  // Contacts are required only when actually touching; with a gap the manifold may be empty.
  if (c.gap == 0) EXPECT_GT(k.contacts, 0);
  if (c.withPoints) {
    ASSERT_EQ(int(k.points.size()), k.contacts);
    for (const auto& p : k.points) EXPECT_NEAR(p[2], 0, 0.05) << "world point on the ground plane";
  }
}

// Watching by either body is enough to be reported. The manifold with a gap is still reported when
// only one body filters potential collisions, and is skipped when both filter.
INSTANTIATE_TEST_SUITE_P(
    World, Collisions,
    ::testing::Values(CollisionCase{"unwatched", false, false, false, false, false, 0, false, false},
                      CollisionCase{"watchedByOne", true, false, false, false, false, 0, true, false},
                      CollisionCase{"watchedByOther", false, true, false, false, false, 0, true, false},
                      CollisionCase{"contactPoints", true, false, true, false, false, 0, true, true},
                      CollisionCase{"potentialKeptWhenOneFilters", true, false, false, true, false, 0.03, true,
                                    false},
                      CollisionCase{"potentialSkippedWhenBothFilter", true, false, false, true, true, 0.03, false,
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(World, DebugDrawerFillsLinesOnlyWhileEnabled) {
  World w(false);
  add(w, 1, box({1, 1, 1}, {0, 0, 0}, 1));
  w.simulate(1.0 / 60);
  // Debug mode 0 is the default, and no lines are produced.
  EXPECT_EQ(w.debugFloats(), 0u);
  w.setDebugMode(1);  // wireframe
  w.simulate(1.0 / 60);
  EXPECT_EQ(w.debugFloats(), 12u * 2 * 3) << "12 box edges, 2 vertices of 3 floats";
  EXPECT_NE(w.debugColors(), nullptr);
  w.setDebugMode(0);
  w.simulate(1.0 / 60);
  // Turning debug mode back off empties the lines on the next step.
  EXPECT_EQ(w.debugFloats(), 0u);
}

TEST(World, ClearEmptiesTheWorldAndResetBuildsANewOne) {
  std::vector<std::string> lines;
  // Log lines go through the callback; the constructor already logs the world type.
  World w(true, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines.back(), "[PHYSICS] Soft rigid dynamics world created.");
  add(w, 1, box({1, 1, 1}, {0, 0, 0}, 1));
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  ASSERT_EQ(w.addConstraint(3, joint(JointType::PointToPoint)), "");
  w.clear();
  EXPECT_EQ(w.bodyCount(), 0u);
  EXPECT_FALSE(w.hasConstraint(3));
  // After clear the world still steps, now with nothing to report.
  EXPECT_TRUE(run(w, 1).objects.empty());
  add(w, 1, box({1, 1, 1}, {0, 0, 0}, 1));
  // reset(false) rebuilds the world as a discrete world: bodies and time are dropped, and "freed"
  // then "created" are logged.
  w.reset(false);
  EXPECT_FALSE(w.isSoftRigid());
  EXPECT_EQ(w.bodyCount(), 0u);
  EXPECT_EQ(w.totalTime(), 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "[PHYSICS] Physics freed");
  EXPECT_EQ(lines.back(), "[PHYSICS] Discrete dynamics world created.");
}

TEST(World, ResetBodyStopsIt) {
  World w(false);
  BodyDesc b = box({1, 1, 1}, {0, 10, 0}, 1);
  b.watchLinearVelocity = true;
  add(w, 1, b);
  run(w, 30);
  ASSERT_EQ(w.resetBody(1), Status::Ok);
  // The factor is set after the reset, so the body starts from rest and cannot move linearly.
  ASSERT_EQ(w.setVector(1, VectorProp::LinearFactor, {0, 0, 0}), Status::Ok);
  const float y = run(w, 1).objects[0].pos[1];
  // Over 30 more steps y must not change by more than 1e-4.
  EXPECT_NEAR(run(w, 30).objects[0].pos[1], y, 1e-4) << "no linear motion with a zero linear factor";
  // An unknown handle gives Unknown.
  EXPECT_EQ(w.resetBody(42), Status::Unknown);
}

// A closed cube of 8 nodes and 12 triangles; every node feeds one output slot.
BodyDesc softCube(std::vector<float>& v, std::vector<int32_t>& idx, std::vector<int32_t>& start,
                  std::vector<int32_t>& slots) {
  // The eight corners of a unit cube from y 0 to 1: the bottom four first, then the top four in
  // the same order.
  v = {-0.5f, 0, -0.5f, 0.5f, 0, -0.5f, 0.5f, 0, 0.5f, -0.5f, 0, 0.5f,
       -0.5f, 1, -0.5f, 0.5f, 1, -0.5f, 0.5f, 1, 0.5f, -0.5f, 1, 0.5f};
  // Two triangles per face, 12 in all, 36 indices.
  idx = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
  // Nine starts for eight nodes, one slot each. Slot i is node i, so the original array holds 8 ×
  // 3 = 24 floats.
  start = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  slots = {0, 1, 2, 3, 4, 5, 6, 7};
  BodyDesc d;
  d.vertices = v;
  d.indices = idx;
  d.assocStart = start;
  d.assocSlots = slots;
  d.originalAttributeArrayLen = 24;
  d.mass = 1;
  // A pressure of 1 is set on top of mass 1.
  d.pressure = 1;
  return d;
}

TEST(World, SoftBodyWritesPositionsIntoItsOriginalSlots) {
  std::vector<float> v;
  std::vector<int32_t> idx, start, slots;
  const BodyDesc d = softCube(v, idx, start, slots);
  World discrete(false);
  // A discrete world refuses soft bodies with this exact message.
  EXPECT_EQ(discrete.addSoftBody(1, d), "Cannot add soft body since we do not have a SoftRigidDynamicsWorld.");

  World w(true);
  // Adds 2 to every y coordinate, i.e. each float whose index mod 3 is 1.
  for (auto& f : v) f += (&f - v.data()) % 3 == 1 ? 2.0f : 0.0f;  // lift it 2 above the ground
  add(w, 1, ground());
  ASSERT_EQ(w.addSoftBody(2, d), "");
  const StepResult r = run(w, 60);
  const ObjectUpdate* o = findObject(r, 2);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, 1);
  // softLength matches originalAttributeArrayLen.
  EXPECT_EQ(o->softLength, 24);
  const auto pos = w.softPositions(2);
  ASSERT_EQ(pos.size(), 24u);
  // The top nodes started at y 3, and all must now be lower.
  for (size_t i = 1; i < pos.size(); i += 3) EXPECT_LT(pos[i], 3.0f);
  // pos[1] is the y of slot 0, a bottom corner that started at 2.
  EXPECT_LT(pos[1], 2.0f) << "the bottom node has fallen";
  EXPECT_GT(pos[1], -0.2f) << "and stopped on the ground";
  const auto nor = w.softNormals(2);
  float length = std::sqrt(nor[0] * nor[0] + nor[1] * nor[1] + nor[2] * nor[2]);
  // Normals are checked only for unit length, within 0.05.
  EXPECT_NEAR(length, 1, 0.05);
}

}  // namespace
