// Every method of the layout binding's node and config objects, each grown until the time limit ends its call and the player goes on.
#include "PlayerBindingTableBounds.h"

namespace tavrin::player::testing {
namespace {

// Freeing a tree visits each of its nodes (about 0.25 µs a node here) and cannot stop halfway without leaving
// the tree half freed: such a call runs past the limit by what freeing the rest costs, not grown further here.
TEST(BindingTable, EveryEntryGrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) {
  expectEveryEntryBounded("layout", {"Node.free", "Node.freeRecursive"});
}

}  // namespace
}  // namespace tavrin::player::testing
