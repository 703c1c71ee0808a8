/*
 * Checks that modify() hands its callable the current state document, writes what the callable
 * made of it and returns the same document, and that an exception from the callable reaches the
 * caller with the file untouched.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "state/storage.h"
#include "support/test_support.h"

namespace zolvane::storage {
namespace {

using zolvane::testing::ScopedConfig;

TEST(StateModify, WritesWhatTheChangeMadeOfTheCurrentDocument) {
  ScopedConfig cfg;
  set_watermark("Chrome::Default", "2024-01-01T00:00:00.000Z");
  Json returned = modify([](Json& state) {
    state["browser_watermarks"]["Firefox::p"] = "2024-02-02T00:00:00.000Z";
    state["extra"] = Json::array({1, 2});
  });
  Json loaded = load();
  EXPECT_EQ(loaded, returned);
  EXPECT_EQ(loaded["browser_watermarks"]["Chrome::Default"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(loaded["browser_watermarks"]["Firefox::p"], "2024-02-02T00:00:00.000Z");
  EXPECT_EQ(loaded["extra"], Json::array({1, 2}));
}

TEST(StateModify, WritesNothingWhenTheChangeThrows) {
  ScopedConfig cfg;
  set_watermark("Chrome::Default", "2024-01-01T00:00:00.000Z");
  std::string before = zolvane::testing::read_file(state_path());
  // The document is changed before the throw, so a store that wrote regardless, or saved on
  // unwinding, would lose the watermark and fail the comparison below.
  EXPECT_THROW(modify([](Json& state) {
                 state["browser_watermarks"] = Json::object();
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(zolvane::testing::read_file(state_path()), before);
}

}  // namespace
}  // namespace zolvane::storage
