// The WebGPU and canvas calls that take a size, each grown until the time limit ends its call and the player goes on.
#include "PlayerBindingTableBounds.h"

namespace tavrin::player::testing {
namespace {

TEST(BindingTable, EveryEntryGrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) { expectEveryEntryBounded("gpu"); }

}  // namespace
}  // namespace tavrin::player::testing
