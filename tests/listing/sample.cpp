// A test program whose suites pass, fail, skip in whole or in part, or are disabled: the CTest
// listing of test executables (cmake/gtest-list.cmake) is checked against it by entries.cmake.

#include <gtest/gtest.h>

TEST(Plain, Passes) {}
TEST(Plain, DISABLED_LeftOut) {
    FAIL();
}
TEST(AllSkipped, First) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(AllSkipped, Second) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(PartSkipped, Skips) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(PartSkipped, Passes) {}
TEST(SkipBesideFailure, Skips) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(SkipBesideFailure, Fails) {
    FAIL() << "the failure a skip must not hide";
}
TEST(DISABLED_Off, Fails) {
    FAIL();
}
TEST(OnlyDisabled, DISABLED_Fails) {
    FAIL();
}

class Batches : public testing::TestWithParam<int> {};
TEST_P(Batches, Run) {
    EXPECT_LT(GetParam(), 2);
}
INSTANTIATE_TEST_SUITE_P(Rounds, Batches, testing::Range(0, 2));
