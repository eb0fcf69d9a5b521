#include <gtest/gtest.h>

#include "Catalogue.h"

using namespace vantor::authoring;

TEST(Catalogue, BuiltInLoads) {
  const Catalogue& c = Catalogue::builtIn();
  ASSERT_NE(c.find("Scene"), nullptr);
}
