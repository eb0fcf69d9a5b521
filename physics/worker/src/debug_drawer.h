// Collects Bullet's debug lines into two float arrays (positions and colours,
// 3 floats per vertex) that the shell posts after each step.
#pragma once

#include <LinearMath/btIDebugDraw.h>

#include <functional>
#include <string_view>
#include <vector>

namespace physics {

class DebugDrawer : public btIDebugDraw {
 public:
  static constexpr size_t kCapacity = 3 * 1000000;  // floats per array

  explicit DebugDrawer(std::function<void(std::string_view)> log);

  void begin() { used_ = 0; }
  const float* vertices() const { return vertices_.data(); }
  const float* colors() const { return colors_.data(); }
  size_t used() const { return used_; }

  void drawLine(const btVector3& from, const btVector3& to, const btVector3& color) override;
  void drawContactPoint(const btVector3& point, const btVector3& normal, btScalar distance,
                        int lifeTime, const btVector3& color) override;
  void reportErrorWarning(const char* warning) override;
  void draw3dText(const btVector3& location, const char* text) override;
  void setDebugMode(int mode) override { mode_ = mode; }
  int getDebugMode() const override { return mode_; }

 private:
  void vertex(const btVector3& p, const btVector3& c);

  std::function<void(std::string_view)> log_;
  std::vector<float> vertices_, colors_;
  size_t used_ = 0;
  int mode_ = 0;
  bool warnedText_ = false;
};

}  // namespace physics
