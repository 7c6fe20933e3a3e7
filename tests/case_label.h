// The name of each case of a parameterised suite: its record's `label`, so that a test's
// name says the behaviour and stays the same from build to build.
//   INSTANTIATE_TEST_SUITE_P(Prefix, SomeTest, ::testing::Values(...), CaseLabel());
#pragma once
#include <gtest/gtest.h>

#include <string>

struct CaseLabel {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.label;
    }
};
