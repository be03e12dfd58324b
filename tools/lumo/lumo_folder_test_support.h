// Test-only: a test in a fresh folder of its own, running the built lumo
// there as a user at a prompt would.
#ifndef ZARNLUMO_TOOLS_LUMO_LUMO_FOLDER_TEST_SUPPORT_H_
#define ZARNLUMO_TOOLS_LUMO_LUMO_FOLDER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {

class LumoFolderTest : public ::testing::Test {
 protected:
  RunResult Lumo(const std::string& arguments) { return RunLumo(arguments, dir_.path()); }
  // Runs lumo, which must succeed; its standard output.
  std::string Must(const std::string& arguments) {
    const RunResult result = Lumo(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments << "\n" << result.out << result.err;
    return result.out;
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  lumo_test::TempDir dir_;
};

}  // namespace lumo_cli_test

#endif  // ZARNLUMO_TOOLS_LUMO_LUMO_FOLDER_TEST_SUPPORT_H_
