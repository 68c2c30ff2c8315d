// The temporary folder tree of the boundary's tests, for this package's tests.
#ifndef VARNOC_INTERNAL_TOOLS_TEST_TREE_H_
#define VARNOC_INTERNAL_TOOLS_TEST_TREE_H_

#include "internal/boundary/test_tree.h"

namespace tools {
using boundary::TestTree;
}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_TEST_TREE_H_
