/*
 * Implements the Bullet debug drawer: each line appends its two endpoints, both with the line's
 * colour, to preallocated float arrays until kCapacity floats are used, and begin() resets the
 * count before a step. Warnings go to the optional log callback with a "[PHYSICS]" prefix, and
 * text drawing only logs a one-time notice.
 */
#include "debug_drawer.h"

#include <string>

namespace physics {

DebugDrawer::DebugDrawer(std::function<void(std::string_view)> log)
    : log_(std::move(log)), vertices_(kCapacity), colors_(kCapacity) {}

void DebugDrawer::vertex(const btVector3& p, const btVector3& c) {
  if (used_ + 3 > kCapacity) return;
  float* v = vertices_.data() + used_;
  float* k = colors_.data() + used_;
  v[0] = p.x(), v[1] = p.y(), v[2] = p.z();
  k[0] = c.x(), k[1] = c.y(), k[2] = c.z();
  used_ += 3;
}

void DebugDrawer::drawLine(const btVector3& from, const btVector3& to, const btVector3& color) {
  if (used_ + 6 > kCapacity) return;  // never half a line
  vertex(from, color);
  vertex(to, color);
}

void DebugDrawer::drawContactPoint(const btVector3& point, const btVector3& normal,
                                   btScalar distance, int, const btVector3& color) {
  // A contact is drawn as a line from the point along the normal, scaled by the distance.
  drawLine(point, point + normal * distance, color);
}

void DebugDrawer::reportErrorWarning(const char* warning) {
  if (log_) log_(std::string("[PHYSICS] ") + warning);
}

void DebugDrawer::draw3dText(const btVector3&, const char*) {
  // The flag is set before logging, so only the first text request produces a message.
  if (warnedText_) return;
  warnedText_ = true;
  if (log_) log_("[PHYSICS] Debug drawer: text drawing is not supported");
}

}  // namespace physics
