// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace dovrin::test {

// Begins the reason of a test that cannot apply to this machine as it is (it
// has cameras, the run is not root): GTEST_SKIP() << kNotForThisMachine << why.
// scripts/test accepts these skips and fails on any other, which means
// something the tests need is not installed.
inline constexpr const char* kNotForThisMachine = "not for this machine: ";

}  // namespace dovrin::test
