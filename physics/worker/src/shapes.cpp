/*
 * Checks a body's shape description and turns it into a Bullet collision shape, returning either
 * the shape or an error text in a BuiltShape. Box, sphere, cylinder and cone map onto Bullet's own
 * shapes. The bounded variants are convex hulls of sampled points in body coordinates, so their
 * min, max or center offsets stay part of the shape. Triangle meshes hand their btTriangleMesh
 * back beside the shape, because the shape only points at that data. A refusal leaves the shape
 * null, which is what callers test.
 */
#include "shapes.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <cmath>

namespace physics {

// A vector or quaternion counts as finite only when each component is; NaN and either infinity
// fail.
bool finite(double v) { return std::isfinite(v); }
bool finite(const Vec3& v) { return finite(v.x) && finite(v.y) && finite(v.z); }
bool finite(const Quat& q) { return finite(q.x) && finite(q.y) && finite(q.z) && finite(q.w); }

namespace {

constexpr double kPi = 3.14159265358979323846;

btVector3 bt(const Vec3& v) {
  return btVector3(btScalar(v.x), btScalar(v.y), btScalar(v.z));
}

BuiltShape fail(std::string why) {
  BuiltShape r;
  r.error = std::move(why);
  return r;
}

// Points are added without refreshing the bounding box each time, so the single recalcLocalAabb
// call after the loop is what gives the hull correct bounds.
BuiltShape hull(const btVector3* points, int count) {
  auto shape = std::make_unique<btConvexHullShape>();
  for (int i = 0; i < count; ++i) shape->addPoint(points[i], false);
  shape->recalcLocalAabb();
  BuiltShape r;
  r.shape = std::move(shape);
  return r;
}

bool positive(const std::optional<double>& v) { return v && finite(*v) && *v > 0; }

bool allFinite(std::span<const float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

BuiltShape buildShape(const BodyDesc& desc, double mass) {
  const ShapeDesc& s = desc.shape;
  switch (s.type) {
    case ShapeType::Box: {
      if (!s.size) return fail("box needs a size");
      const Vec3& z = *s.size;
      if (!finite(z) || z.x <= 0 || z.y <= 0 || z.z <= 0)
        return fail("box size must be positive finite numbers");
      BuiltShape r;
      // btBoxShape takes half extents, so a size of (2, 4, 6) becomes (1, 2, 3).
      r.shape = std::make_unique<btBoxShape>(bt(z) * btScalar(0.5));
      return r;
    }
    case ShapeType::BBox: {
      if (!s.min || !s.max) return fail("bbox needs min and max");
      if (!finite(*s.min) || !finite(*s.max)) return fail("bbox min and max must be finite numbers");
      const Vec3 &a = *s.min, &b = *s.max;
      // Example: min (0,0,0) with max (4,0,2) gives extents 4, 0 and 2, two of them positive, so
      // it passes; max (4,0,0) has only one and is refused.
      const double ex = b.x - a.x, ey = b.y - a.y, ez = b.z - a.z;
      // A flat box (a plane's bounds) is a usable collider; a line or a point is not.
      if (ex < 0 || ey < 0 || ez < 0 || (ex > 0) + (ey > 0) + (ez > 0) < 2)
        return fail("bbox must have a positive size in at least two axes and none negative");
      btVector3 corners[8];
      // Bits 0, 1 and 2 of i pick max or min for x, y and z, so the eight indices give each corner
      // once; i = 5 (binary 101) is (max.x, min.y, max.z).
      for (int i = 0; i < 8; ++i)
        corners[i] = btVector3(btScalar(i & 1 ? b.x : a.x), btScalar(i & 2 ? b.y : a.y),
                               btScalar(i & 4 ? b.z : a.z));
      return hull(corners, 8);
    }
    case ShapeType::Sphere: {
      if (!s.radius) return fail("sphere needs a radius");
      if (!positive(s.radius)) return fail("sphere radius must be a positive finite number");
      BuiltShape r;
      r.shape = std::make_unique<btSphereShape>(btScalar(*s.radius));
      return r;
    }
    case ShapeType::BSphere: {
      if (!s.center || !s.radius) return fail("bsphere needs center and radius");
      if (!finite(*s.center)) return fail("bsphere center must be finite numbers");
      if (!positive(s.radius)) return fail("bsphere radius must be a positive finite number");
      const Vec3& c = *s.center;
      const double r = *s.radius;
      // Twenty polar steps of 9 degrees times twenty azimuth steps of 18 degrees fill all 400
      // slots, each point offset by the center.
      btVector3 points[400];
      int n = 0;
      for (int i = 0; i < 20; ++i) {
        const double theta = i * kPi / 20;
        for (int j = 0; j < 20; ++j) {
          const double phi = j * 2 * kPi / 20;
          points[n++] = btVector3(btScalar(c.x + r * std::sin(theta) * std::cos(phi)),
                                  btScalar(c.y + r * std::sin(theta) * std::sin(phi)),
                                  btScalar(c.z + r * std::cos(theta)));
        }
      }
      return hull(points, n);
    }
    case ShapeType::Cylinder: {
      if (!s.radius || !s.height) return fail("cylinder needs radius and height");
      if (!positive(s.radius) || !positive(s.height))
        return fail("cylinder radius and height must be positive finite numbers");
      BuiltShape r;
      // Bullet's cylinder takes half extents along its y axis, so x and z carry the radius and y
      // half the height.
      r.shape = std::make_unique<btCylinderShape>(
          btVector3(btScalar(*s.radius), btScalar(*s.height / 2), btScalar(*s.radius)));
      return r;
    }
    case ShapeType::BCylinder: {
      if (!s.baseCenter || !s.radius || !s.height)
        return fail("bcylinder needs baseCenter, radius and height");
      if (!finite(*s.baseCenter)) return fail("bcylinder baseCenter must be finite numbers");
      if (!positive(s.radius) || !finite(*s.height) || *s.height < 0)
        return fail("bcylinder radius must be positive and height not negative");
      const Vec3& c = *s.baseCenter;
      // The bottom ring at baseCenter.y fills slots 0 to 19 and the top ring at baseCenter.y +
      // height fills 20 to 39; a height of zero is accepted here and gives a flat disc.
      btVector3 points[40];
      for (int i = 0; i < 20; ++i) {
        const double a = i * 2 * kPi / 20;
        const double x = c.x + *s.radius * std::cos(a), z = c.z + *s.radius * std::sin(a);
        points[i] = btVector3(btScalar(x), btScalar(c.y), btScalar(z));
        points[20 + i] = btVector3(btScalar(x), btScalar(c.y + *s.height), btScalar(z));
      }
      return hull(points, 40);
    }
    case ShapeType::Cone: {
      if (!s.radius || !s.height) return fail("cone needs radius and height");
      if (!positive(s.radius) || !positive(s.height))
        return fail("cone radius and height must be positive finite numbers");
      BuiltShape r;
      r.shape = std::make_unique<btConeShape>(btScalar(*s.radius), btScalar(*s.height));
      return r;
    }
    case ShapeType::Mesh: {
      const auto& v = desc.vertices;
      if (v.empty())
        return fail("To add a mesh rigid body, vertices needs to be an array and have non-zero length");
      // Each triangle is three xyz vertices, so 18 numbers make two triangles and 20 are refused.
      if (v.size() % 9 != 0) return fail("mesh vertices must hold 9 numbers per triangle");
      if (!allFinite(v)) return fail("mesh vertices must be finite numbers");
      // The arguments select 32-bit indices and three-component vertices; the false passed to
      // addTriangle keeps duplicate vertices rather than searching for them.
      auto mesh = std::make_unique<btTriangleMesh>(true, false);
      mesh->preallocateVertices(int(v.size() / 3));
      for (size_t i = 0; i < v.size(); i += 9)
        mesh->addTriangle(btVector3(v[i], v[i + 1], v[i + 2]), btVector3(v[i + 3], v[i + 4], v[i + 5]),
                          btVector3(v[i + 6], v[i + 7], v[i + 8]), false);
      BuiltShape r;
      // Both shape kinds hold a raw pointer to mesh, which is why mesh is handed back in r.mesh
      // instead of being freed here.
      if (mass != 0) {
        auto shape = std::make_unique<btGImpactMeshShape>(mesh.get());
        shape->updateBound();
        r.shape = std::move(shape);
      } else {
        r.shape = std::make_unique<btBvhTriangleMeshShape>(mesh.get(), true, true);
      }
      r.mesh = std::move(mesh);
      return r;
    }
    case ShapeType::ConvexHull: {
      const auto& v = desc.vertices;
      if (v.empty()) return fail("convex hull needs a non-empty vertex list");
      if (v.size() % 3 != 0) return fail("convex hull vertices must hold 3 numbers per point");
      if (!allFinite(v)) return fail("convex hull vertices must be finite numbers");
      // The stride of three floats tells Bullet that points are packed as xyz with no padding.
      auto shape = std::make_unique<btConvexHullShape>(v.data(), int(v.size() / 3), int(3 * sizeof(float)));
      BuiltShape r;
      r.shape = std::move(shape);
      return r;
    }
  }
  return fail("unknown shape");
}

}  // namespace physics
