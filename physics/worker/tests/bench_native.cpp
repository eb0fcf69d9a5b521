// 1,000 boxes falling on a plane, 600 steps of 1/60 s: prints milliseconds per
// step of the native world (the anchor of bench/physics).
#include <chrono>
#include <cstdio>

#include "world.h"

using namespace physics;

int main() {
  World w(false);
  BodyDesc g;
  g.shape.type = ShapeType::Box;
  g.shape.size = Vec3{200, 1, 200};
  g.position = Vec3{0, -0.5, 0};
  g.mass = 0;
  w.addRigidBody(0, g);
  for (int i = 0; i < 1000; ++i) {
    BodyDesc b;
    b.shape.type = ShapeType::Box;
    b.shape.size = Vec3{1, 1, 1};
    b.position = Vec3{(i % 10) * 1.5 - 7, 2.0 + (i / 100) * 1.5, ((i / 10) % 10) * 1.5 - 7};
    b.mass = 1;
    w.addRigidBody(i + 1, b);
  }
  const auto t0 = std::chrono::steady_clock::now();
  size_t words = 0;
  for (int i = 0; i < 600; ++i) {
    w.simulate(1.0 / 60);
    words += w.results().size();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("native_ms_per_step=%.4f words=%zu\n", ms / 600, words);
  return 0;
}
