#include <gtest/gtest.h>
TEST(SoftAdapterUnit, Placeholder) {}
