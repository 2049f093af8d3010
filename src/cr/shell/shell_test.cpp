#include <gtest/gtest.h>
TEST(ShellTest, Placeholder) {}
