// Reads the world's result streams back into plain records for the tests.
#pragma once

#include <vector>

#include "world.h"

namespace physics::test {

// One record per object of the step stream; which fields are filled depends on kind: rigid (0)
// fills pos, rot and, by flag, the velocities; soft (1) fills only softLength; ghost (2) fills
// only overlaps.
struct ObjectUpdate {
  int kind = 0, handle = -1;
  float pos[3]{}, rot[4]{};
  bool hasLinear = false, hasAngular = false;
  float linear[3]{}, angular[3]{};
  int softLength = 0;
  std::vector<int> overlaps;
};

struct VehicleUpdate {
  int handle = -1;
  float speed = 0;
  float pos[3]{}, rot[4]{};
  std::vector<std::vector<float>> wheels;  // 7 floats each
};

struct Collision {
  int manifold = 0, handle1 = -1, handle2 = -1;
  float v1[3]{}, v2[3]{};
  bool withPoints = false;
  int contacts = 0;
  std::vector<std::vector<float>> points;  // 13 floats each
};

struct StepResult {
  std::vector<ObjectUpdate> objects;
  std::vector<VehicleUpdate> vehicles;
  std::vector<Collision> collisions;
};

struct Hit {
  int handle = -1;
  float point[3]{}, normal[3]{};
};

inline StepResult decodeStep(const ResultStream& s) {
  StepResult r;
  // The first three words are the object, vehicle and collision counts, so records start at word
  // 3; f and n share this cursor, so reads must follow the write order exactly.
  size_t i = 3;
  auto f = [&] { return s.floatAt(i++); };
  auto n = [&] { return s.intAt(i++); };
  for (int k = s.intAt(0); k > 0; --k) {
    ObjectUpdate o;
    o.kind = n();
    o.handle = n();
    if (o.kind == 0) {
      const int flags = n();
      for (float& v : o.pos) v = f();
      for (float& v : o.rot) v = f();
      // Bit 1 adds linear velocity and bit 2 angular, so flags 3 makes a rigid record 7 + 3 + 3 =
      // 13 floats after the flags word.
      if ((o.hasLinear = flags & 1))
        for (float& v : o.linear) v = f();
      if ((o.hasAngular = flags & 2))
        for (float& v : o.angular) v = f();
    } else if (o.kind == 1) {
      // A soft record carries only its length; the floats themselves are read through
      // softPositions.
      o.softLength = n();
    } else {
      // A ghost record is a count followed by that many overlapping handles.
      for (int c = n(); c > 0; --c) o.overlaps.push_back(n());
    }
    r.objects.push_back(o);
  }
  for (int k = s.intAt(1); k > 0; --k) {
    VehicleUpdate v;
    v.handle = n();
    v.speed = f();
    for (float& x : v.pos) x = f();
    for (float& x : v.rot) x = f();
    // Each wheel is 7 floats: position xyz then rotation xyzw.
    for (int w = n(); w > 0; --w) {
      std::vector<float> pose(7);
      for (float& x : pose) x = f();
      v.wheels.push_back(pose);
    }
    r.vehicles.push_back(v);
  }
  for (int k = s.intAt(2); k > 0; --k) {
    Collision c;
    c.manifold = n();
    c.handle1 = n();
    c.handle2 = n();
    for (float& x : c.v1) x = f();
    for (float& x : c.v2) x = f();
    c.withPoints = n() != 0;
    c.contacts = n();
    // The contact count is always read, but contact records follow only when withPoints is set;
    // each has distance plus four xyz triples, 13 floats.
    if (c.withPoints)
      for (int p = 0; p < c.contacts; ++p) {
        std::vector<float> pt(13);
        for (float& x : pt) x = f();
        c.points.push_back(pt);
      }
    r.collisions.push_back(c);
  }
  return r;
}

inline std::vector<Hit> decodeQuery(const ResultStream& s) {
  std::vector<Hit> hits;
  // Word 0 is the hit count; each hit then takes 7 words: handle, point xyz, normal xyz.
  size_t i = 1;
  for (int k = s.intAt(0); k > 0; --k) {
    Hit h;
    h.handle = s.intAt(i++);
    for (float& x : h.point) x = s.floatAt(i++);
    for (float& x : h.normal) x = s.floatAt(i++);
    hits.push_back(h);
  }
  return hits;
}

}  // namespace physics::test
