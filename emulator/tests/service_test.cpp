#include "service.hpp"

#include <gtest/gtest.h>
