// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace dovrin::test {

// Names the instances of a case table by the cases' `name` field, so a case
// has the same test name in every build (ctest -R, reruns, history).
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& param) const {
    return std::string(param.param.name);
  }
};

// Prints a case by its name in failure messages, not as the bytes of the
// struct. Case tables bring it into their own namespace with
// `using test::PrintTo;` so that argument-dependent lookup finds it.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace dovrin::test
