// Precompiled into every package's test binary and test helper library (see
// cmake/package.cmake): the library set plus GoogleTest and GoogleMock.
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
