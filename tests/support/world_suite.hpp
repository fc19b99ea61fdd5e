#pragma once

// A test suite that talks to the local world. Starting the world makes a certificate authority
// and binds its servers, so a suite starts it once, and every test begins with no routes and an
// empty request log.

#include <gtest/gtest.h>

#include "world/world.hpp"

namespace testing_support {

class WorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = world::World::start().release();
    world_->apply_environment();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    world_->clear_routes();
    world_->clear_requests();
  }

  static inline world::World* world_ = nullptr;
};

}  // namespace testing_support
