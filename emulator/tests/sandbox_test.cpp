#include <support/sandbox.hpp>

#include <gtest/gtest.h>
