// Carries the precompiled header that every test executable reuses; it is itself a test binary with no tests.
#include <gtest/gtest.h>
