// The accessibility binding's methods, each grown until the time limit ends its call and the player goes on.
#include "PlayerBindingTableBounds.h"

namespace tavrin::player::testing {
namespace {

TEST(BindingTable, EveryEntryGrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) { expectEveryEntryBounded("accessibility"); }

}  // namespace
}  // namespace tavrin::player::testing
