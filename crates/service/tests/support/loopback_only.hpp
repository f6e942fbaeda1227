// libcurl honours the proxy variables of whoever runs the tests; a proxy
// must never carry the requests to the fake GitHub off the machine. A test
// program that reaches it through libcurl includes this once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace service::test {

class LoopbackOnly final : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
  }
};

[[maybe_unused]] inline const auto* const LOOPBACK_ONLY =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace service::test
