/*
 * Checks the world's ray and sphere-sweep queries against a scene of ground plus a static unit
 * box, decoding the query stream into hits and comparing handles, points and normals.
 */
#include <gtest/gtest.h>

#include "scene.h"

using namespace physics;
using namespace physics::test;

namespace {

// A box on top of the ground at x = 0, nothing at x = 5.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    add(w, 1, ground());
    add(w, 2, box({1, 1, 1}, {0, 0.5, 0}, 0));
    w.simulate(1.0 / 60);
  }
  std::vector<Hit> ray(Vec3 from, Vec3 to, QueryType type) {
    // A refused ray is recorded as a failure without stopping the test, and the helper still
    // decodes whatever the query stream holds.
    EXPECT_TRUE(w.raycast(from, to, type));
    return decodeQuery(w.queryResults());
  }
  World w{false};
};

TEST_F(Queries, ClosestRayHitsTheNearestBody) {
  auto hits = ray({0, 10, 0}, {0, -10, 0}, QueryType::Closest);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].handle, 2);
  // The unit box is centred at y 0.5, so its top is at y 1, where a downward ray hits with an
  // upward normal.
  EXPECT_NEAR(hits[0].point[1], 1, 1e-3);
  EXPECT_NEAR(hits[0].normal[1], 1, 1e-3);
}

TEST_F(Queries, AllHitsRayListsEveryBodyAlongIt) {
  auto hits = ray({0, 10, 0}, {0, -10, 0}, QueryType::AllHits);
  ASSERT_EQ(hits.size(), 2u);
  std::vector<int> handles = {hits[0].handle, hits[1].handle};
  // Sorting makes the check independent of the order in which all-hits results are written.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<int>{1, 2}));
}

TEST_F(Queries, RaysThatMissFindNothing) {
  EXPECT_TRUE(ray({5, 10, 0}, {5, 2, 0}, QueryType::Closest).empty());
  // This ray runs at y 5, above the box top at y 1, so it crosses nothing.
  EXPECT_TRUE(ray({-20, 5, 0}, {20, 5, 0}, QueryType::AllHits).empty());
}

TEST_F(Queries, SphereSweepStopsOnTheBoxAndMissesBesideIt) {
  ASSERT_TRUE(w.sweepSphere({0, 10, 0}, {0, -10, 0}, 0.5));
  auto hits = decodeQuery(w.queryResults());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].handle, 2);
  // The looser 0.05 tolerance allows for where the sweep reports its contact point.
  EXPECT_NEAR(hits[0].point[1], 1, 0.05);
  ASSERT_TRUE(w.sweepSphere({5, 10, 0}, {5, 2, 0}, 0.5));
  EXPECT_TRUE(decodeQuery(w.queryResults()).empty());
}

}  // namespace
