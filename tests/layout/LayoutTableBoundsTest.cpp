// Every method of the layout binding's node and config objects, each grown until the time limit ends its call and the player goes on.
#include "PlayerBindingTableBounds.h"

namespace tavrin::player::testing {
namespace {

TEST(BindingTable, EveryEntryGrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) { expectEveryEntryBounded("layout"); }

}  // namespace
}  // namespace tavrin::player::testing
