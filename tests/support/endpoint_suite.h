// A test fixture whose tests share one local endpoint, started before the
// suite's first test and stopped after its last: starting a process per test
// would dominate the suite's time.
#pragma once

#include <gtest/gtest.h>

#include "support/local_endpoint.h"

namespace zolvane::testing {

class LocalEndpointSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { endpoint_ = new LocalEndpoint(); }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
  }

  static inline LocalEndpoint* endpoint_ = nullptr;
};

}  // namespace zolvane::testing
