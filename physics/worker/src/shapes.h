// Collision shapes from body descriptions, with the checks that keep malformed
// descriptions out of the world.
#pragma once

#include <memory>
#include <string>

#include "world.h"

class btCollisionShape;
class btStridingMeshInterface;

namespace physics {

struct BuiltShape {
  std::unique_ptr<btCollisionShape> shape;
  std::unique_ptr<btStridingMeshInterface> mesh;  // triangle data of mesh shapes
  std::string error;                              // why no shape was built
};

bool finite(double v);
bool finite(const Vec3& v);
bool finite(const Quat& q);

// Builds the collider of desc. Mesh colliders become a GImpact shape for a
// moving body (mass != 0) and a BVH triangle mesh for a static one.
BuiltShape buildShape(const BodyDesc& desc, double mass);

}  // namespace physics
