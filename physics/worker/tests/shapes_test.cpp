/*
 * Tests which collider shapes World accepts and how they behave. One parameterised suite builds
 * each shape on a body 4 above the ground slab and checks where it comes to rest. A second suite
 * spoils an otherwise valid box description. It requires addRigidBody to refuse it with a matching
 * reason and to leave the world and the handle free. The remaining tests check that setters and
 * queries refuse non-finite numbers, that soft-body indices and associations are checked, and that
 * bad constraint and vehicle descriptions are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "scene.h"

using namespace physics;
using namespace physics::test;

namespace {

// Values used to spoil descriptions and setter arguments.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One triangle, and a tetrahedron's four points.
const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 0, 1};
const std::vector<float> kPoints = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};

// name is both the test-name suffix and what PrintTo shows. make edits a description that starts
// as a 1 kg Box at y 4 with no size.
struct ShapeCase {
  const char* name;
  std::function<void(BodyDesc&)> make;
  float restY;  // where a body of this shape comes to rest on the ground (NaN: not checked)
};
// Without this, gtest would print the case as raw bytes, including the std::function.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }


// Starting point for every shape case: mass 1 at height 4, above the ground top at y 0. The
// shape's dimensions are left for the case to set.
BodyDesc withShape(ShapeType type) {
  BodyDesc d;
  d.shape.type = type;
  d.position = Vec3{0, 4, 0};
  d.mass = 1;
  return d;
}

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, EveryColliderTypeBuildsAndLands) {
  World w(false);
  add(w, 1, ground());
  // The type starts as Box; each case either sets the missing size or switches to its own type and
  // fields.
  BodyDesc d = withShape(ShapeType::Box);
  GetParam().make(d);
  ASSERT_EQ(w.addRigidBody(2, d), "");
  const StepResult r = run(w, 300);
  const ObjectUpdate* o = findObject(r, 2);
  ASSERT_NE(o, nullptr);
  // restY is half the shape's height along y, e.g. box size y 1 gives 0.5 and cylinder height 2
  // gives 1. The 0.06 tolerance allows for contact margins. Mesh and hull cases carry NaN and get
  // only the fall-through check below.
  if (!std::isnan(GetParam().restY)) EXPECT_NEAR(o->pos[1], GetParam().restY, 0.06);
  EXPECT_GT(o->pos[1], -0.1) << "did not fall through the ground";
}

INSTANTIATE_TEST_SUITE_P(
    World, Shapes,
    ::testing::Values(
        ShapeCase{"box", [](BodyDesc& d) { d.shape.size = Vec3{2, 1, 2}; }, 0.5f},
        ShapeCase{"bbox",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::BBox;
                    // min and max y of ±0.25 make a slab 0.5 tall, hence the rest height of 0.25.
                    d.shape.min = Vec3{-1, -0.25, -1};
                    d.shape.max = Vec3{1, 0.25, 1};
                  },
                  0.25f},
        ShapeCase{"sphere",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::Sphere;
                    d.shape.radius = 0.5;
                  },
                  0.5f},
        ShapeCase{"bsphere",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::BSphere;
                    d.shape.center = Vec3{0, 0, 0};
                    d.shape.radius = 0.5;
                    // Only this case sets a zero angular factor.
                    d.angularFactor = Vec3{0, 0, 0};
                  },
                  0.5f},
        ShapeCase{"cylinder",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::Cylinder;
                    d.shape.radius = 0.5;
                    // A rest height of 1.0 means the case expects the height-2 cylinder to land on
                    // a flat end.
                    d.shape.height = 2;
                  },
                  1.0f},
        ShapeCase{"bcylinder",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::BCylinder;
                    // The expected 1.0 matches the plain cylinder, so a base at -1 with height 2
                    // puts the body origin at mid-height.
                    d.shape.baseCenter = Vec3{0, -1, 0};
                    d.shape.radius = 0.5;
                    d.shape.height = 2;
                  },
                  1.0f},
        ShapeCase{"cone",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::Cone;
                    d.shape.radius = 1;
                    // Height 1 resting at 0.5 puts the cone's origin at half its height.
                    d.shape.height = 1;
                  },
                  0.5f},
        ShapeCase{"mesh",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::Mesh;
                    // A single triangle given to a dynamic body, so its rest height is not
                    // checked.
                    d.vertices = kTriangle;
                  },
                  std::nanf("")},
        ShapeCase{"convexHull",
                  [](BodyDesc& d) {
                    d.shape.type = ShapeType::ConvexHull;
                    d.vertices = kPoints;
                  },
                  std::nanf("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shapes, StaticMeshIsAGroundToLandOn) {
  World w(false);
  // Two triangles covering the square from -10 to 10 in x and z on the plane y = 0.
  const std::vector<float> quad = {-10, 0, -10, 10, 0, 10, 10, 0, -10, -10, 0, -10, -10, 0, 10, 10, 0, 10};
  BodyDesc g;
  g.shape.type = ShapeType::Mesh;
  g.vertices = quad;
  g.mass = 0;
  add(w, 1, g);
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  // objects.at(0) is the box, since the static mesh sends nothing. A unit box on y = 0 rests with
  // its centre at 0.5.
  EXPECT_NEAR(run(w, 240).objects.at(0).pos[1], 0.5, 0.06);
}

struct BadCase {
  const char* name;
  std::function<void(BodyDesc&)> spoil;
  const char* expected;  // part of the reason
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }


class BadInput : public ::testing::TestWithParam<BadCase> {};

// This uses a soft-rigid world, so the refusals are checked there too.
TEST_P(BadInput, IsRefusedAndLeavesTheWorldUntouched) {
  World w(true);
  add(w, 1, ground());
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  // A valid 1 m box at y 6: only the case's spoil makes it invalid.
  BodyDesc d = box({1, 1, 1}, {0, 6, 0}, 1);
  GetParam().spoil(d);
  const std::string why = w.addRigidBody(3, d);
  // This is a substring match, so expected may be a single word of the reason.
  EXPECT_NE(why.find(GetParam().expected), std::string::npos) << why;
  EXPECT_FALSE(w.hasBody(3));
  // Only the ground and the first box remain.
  EXPECT_EQ(w.bodyCount(), 2u);
  // at(0) is body 2, because the static ground sends nothing. Landing at 0.5 shows the refused add
  // left the simulation working.
  EXPECT_NEAR(run(w, 240).objects.at(0).pos[1], 0.5, 0.02) << "the world still works";
  // Handle 3 is reused at another x; it must still be accepted.
  EXPECT_EQ(w.addRigidBody(3, box({1, 1, 1}, {3, 6, 0}, 1)), "") << "the id is still free";
}

// The third vertex has a NaN y. The eight-float list below is one number short of a full triangle.
std::vector<float> gNaNVertices = {0, 0, 0, 1, 0, 0, 0, std::nanf(""), 1};
std::vector<float> gEightFloats = {0, 0, 0, 1, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    World, BadInput,
    ::testing::Values(
        BadCase{"boxWithoutSize", [](BodyDesc& d) { d.shape.size.reset(); }, "needs a size"},
        BadCase{"boxZeroSize", [](BodyDesc& d) { d.shape.size = Vec3{1, 0, 1}; }, "positive"},
        BadCase{"boxNegativeSize", [](BodyDesc& d) { d.shape.size = Vec3{1, -1, 1}; }, "positive"},
        BadCase{"boxNaNSize", [](BodyDesc& d) { d.shape.size = Vec3{1, kNaN, 1}; }, "positive"},
        BadCase{"sphereWithoutRadius", [](BodyDesc& d) { d.shape.type = ShapeType::Sphere; }, "needs a radius"},
        BadCase{"sphereInfiniteRadius",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::Sphere;
                  // An infinite radius fails the "positive" check, the same as zero or negative
                  // values.
                  d.shape.radius = kInf;
                },
                "positive"},
        BadCase{"coneZeroHeight",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::Cone;
                  d.shape.radius = 1;
                  d.shape.height = 0;
                },
                "positive"},
        BadCase{"bboxInverted",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::BBox;
                  d.shape.min = Vec3{1, 1, 1};
                  // min.x of 1 lies above max.x of 0, so the box is inverted on one axis.
                  d.shape.max = Vec3{0, 2, 2};
                },
                "bbox"},
        BadCase{"bboxPoint",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::BBox;
                  d.shape.min = Vec3{0, 0, 0};
                  // min equal to max gives a box with zero volume.
                  d.shape.max = Vec3{0, 0, 0};
                },
                "bbox"},
        BadCase{"bsphereZeroRadius",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::BSphere;
                  d.shape.center = Vec3{};
                  d.shape.radius = 0;
                },
                "positive"},
        BadCase{"meshEmpty", [](BodyDesc& d) { d.shape.type = ShapeType::Mesh; },
                "To add a mesh rigid body, vertices needs to be an array and have non-zero length"},
        BadCase{"meshNaN",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::Mesh;
                  // One NaN among otherwise valid vertices is enough to refuse the mesh.
                  d.vertices = gNaNVertices;
                },
                "finite"},
        BadCase{"meshPartialTriangle",
                [](BodyDesc& d) {
                  d.shape.type = ShapeType::Mesh;
                  // Eight floats leave a partial triangle, which is refused with a "9 numbers"
                  // reason.
                  d.vertices = gEightFloats;
                },
                "9 numbers"},
        BadCase{"hullEmpty", [](BodyDesc& d) { d.shape.type = ShapeType::ConvexHull; }, "non-empty"},
        BadCase{"positionNaN", [](BodyDesc& d) { d.position = Vec3{0, kNaN, 0}; }, "position"},
        BadCase{"rotationZero", [](BodyDesc& d) { d.rotation = Quat{0, 0, 0, 0}; }, "rotation"},
        BadCase{"massNegative", [](BodyDesc& d) { d.mass = -1; }, "mass"},
        BadCase{"massInfinite", [](BodyDesc& d) { d.mass = kInf; }, "mass"},
        BadCase{"velocityNaN", [](BodyDesc& d) { d.linearVelocity = Vec3{kNaN, 0, 0}; }, "velocities"},
        BadCase{"frictionInfinite", [](BodyDesc& d) { d.friction = -kInf; }, "friction"},
        BadCase{"marginNegative", [](BodyDesc& d) { d.margin = -0.1; }, "margin"},
        BadCase{"groupFraction", [](BodyDesc& d) { d.group = 1.5; }, "group"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each setter and query must refuse a NaN, an infinite value, a zero quaternion or a negative
// radius instead of applying it.
TEST(BadInput, SettersRefuseNonFiniteNumbers) {
  World w(false);
  add(w, 1, ground());
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  EXPECT_EQ(w.setVector(2, VectorProp::LinearVelocity, {kNaN, 0, 0}), Status::Refused);
  EXPECT_EQ(w.setScalar(2, ScalarProp::Friction, kInf), Status::Refused);
  EXPECT_EQ(w.applyImpulse(2, {0, kNaN, 0}, {0, 0, 0}), Status::Refused);
  EXPECT_EQ(w.applyForce(2, {0, 1, 0}, {kInf, 0, 0}), Status::Refused);
  EXPECT_EQ(w.setTransform(2, {0, 3, 0}, Quat{0, 0, 0, 0}), Status::Refused);
  EXPECT_EQ(w.setTransform(2, {kNaN, 3, 0}, Quat{}), Status::Refused);
  EXPECT_FALSE(w.setGravity({0, kNaN, 0}));
  EXPECT_FALSE(w.raycast({0, kNaN, 0}, {0, -10, 0}, QueryType::Closest));
  // A negative sweep radius is refused like a non-finite number.
  EXPECT_FALSE(w.sweepSphere({0, 10, 0}, {0, -10, 0}, -1));
  // Body 2 still lands at 0.5, so none of the refused values reached it.
  EXPECT_NEAR(run(w, 240).objects.at(0).pos[1], 0.5, 0.02);
  // An unknown handle gives Unknown, which is distinct from Refused for bad values.
  EXPECT_EQ(w.setVector(77, VectorProp::LinearVelocity, {0, 0, 0}), Status::Unknown);
}

TEST(BadInput, SoftBodyIndicesAndAssociationsAreChecked) {
  World w(true);
  std::vector<float> v = {0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Index 3 points past the three vertices given.
  std::vector<int32_t> idx = {0, 1, 3};
  BodyDesc d;
  d.vertices = v;
  d.indices = idx;
  // 9 floats make three vertices, so association slots 0 to 2 are valid.
  d.originalAttributeArrayLen = 9;
  EXPECT_EQ(w.addSoftBody(1, d), "soft body index out of range");
  // Negative indices are refused with the same message.
  idx = {0, 1, -1};
  EXPECT_EQ(w.addSoftBody(1, d), "soft body index out of range");
  idx = {0, 1, 2};
  // start has four entries for three vertices, each one slot apart. Slot 3 lies past the three
  // vertex slots.
  std::vector<int32_t> start = {0, 1, 2, 3}, slots = {0, 1, 3};
  d.assocStart = start;
  d.assocSlots = slots;
  EXPECT_EQ(w.addSoftBody(1, d), "indexAssociation slot out of range");
  slots = {0, 1, 2};
  // The same handle 1 is accepted after the earlier refusals.
  EXPECT_EQ(w.addSoftBody(1, d), "");
  std::vector<int32_t> none;
  d.indices = none;
  // With an empty index list the second body is refused, so the count below stays at 1.
  EXPECT_NE(w.addSoftBody(2, d), "");
  EXPECT_EQ(w.bodyCount(), 1u);
  // Steps the world with the accepted soft body in it.
  run(w, 5);
}

TEST(BadInput, ConstraintAndVehicleDescriptionsAreChecked) {
  World w(false);
  add(w, 1, box({1, 1, 1}, {0, 5, 0}, 0));
  add(w, 2, box({1, 1, 1}, {0, 3, 0}, 1));
  ConstraintDesc c;
  c.jointType = JointType::Hinge;
  c.body1 = 1;
  c.body2 = 2;
  // A NaN axis on either body makes the hinge invalid.
  c.axis1 = {kNaN, 0, 0};
  c.axis2 = {1, 0, 0};
  EXPECT_NE(w.addConstraint(5, c), "");
  c.jointType = JointType::Slider;
  // A zero quaternion frame refuses the slider, and no constraint 5 is left behind by either
  // attempt.
  c.quat1 = Quat{0, 0, 0, 0};
  EXPECT_NE(w.addConstraint(5, c), "");
  EXPECT_FALSE(w.hasConstraint(5));
  VehicleDesc v;
  v.chassis = 2;
  WheelDesc wd;
  // A negative wheel radius refuses the whole vehicle.
  wd.radius = -1;
  v.wheels = {wd};
  EXPECT_NE(w.addVehicle(6, v), "");
  EXPECT_TRUE(w.hasBody(2)) << "a refused vehicle leaves its chassis alone";
  run(w, 5);
}

}  // namespace
