// The audio engine's calls whose cost a batch's size sets, each grown until the time limit ends its call and the
// player goes on.
#include "PlayerBindingTableBounds.h"

namespace tavrin::player::testing {
namespace {

TEST(BindingTable, EveryEntryGrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) { expectEveryEntryBounded("audio"); }

}  // namespace
}  // namespace tavrin::player::testing
