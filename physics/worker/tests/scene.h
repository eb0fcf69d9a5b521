// Small scene builders shared by the world tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode.h"
#include "world.h"

namespace physics::test {

// Size gives the full extents, so a box of size y 1 has its bottom 0.5 below pos. Rotation is set
// explicitly to a default-constructed Quat.
inline BodyDesc box(Vec3 size, Vec3 pos, double mass) {
  BodyDesc d;
  d.shape.type = ShapeType::Box;
  d.shape.size = size;
  d.position = pos;
  d.rotation = Quat{};
  d.mass = mass;
  return d;
}

// Unlike box, this leaves the rotation at the BodyDesc default.
inline BodyDesc sphere(double radius, Vec3 pos, double mass) {
  BodyDesc d;
  d.shape.type = ShapeType::Sphere;
  d.shape.radius = radius;
  d.position = pos;
  d.mass = mass;
  return d;
}

// A static slab whose top face is the plane y = 0.
inline BodyDesc ground() { return box({100, 1, 100}, {0, -0.5, 0}, 0); }

// An empty string from addRigidBody means success. ASSERT only returns from this helper, so the
// calling test goes on after a failure.
inline void add(World& w, int handle, const BodyDesc& d) {
  const std::string error = w.addRigidBody(handle, d);
  ASSERT_EQ(error, "") << "body " << handle;
}

// Runs steps fixed frames of 1/60 s and decodes only the results of the last frame.
inline StepResult run(World& w, int steps) {
  for (int i = 0; i < steps; ++i) w.simulate(1.0 / 60);
  return decodeStep(w.results());
}

// Linear search. Returns nullptr when the step sent nothing for that handle, as for the static
// ground.
inline const ObjectUpdate* findObject(const StepResult& r, int handle) {
  for (const auto& o : r.objects)
    if (o.handle == handle) return &o;
  return nullptr;
}

}  // namespace physics::test
