/*
 * Checks how state outlives the node that uses it. A registry hands out shared slots by identity
 * and sub-key, and acquiring a key again gives the same slot while somebody holds it;
 * acquireIdentities does this for the whole list of a node. Per block the epoch advances first,
 * then a user calls rollOver, reads value and calls publish, so a write shows only in the next
 * block. Entries whose slot has died stay in the map until they are replaced or swept.
 */
#include "state/StateRegistry.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "state/AcquireIdentities.h"

namespace tavrin {
namespace {

using Slot = std::shared_ptr<StateSlot>;

// The sub-key tells apart slots with the same identity: it counts the earlier occurrences of that
// identity in the list.
struct Key {
  long identity;
  long subKey;
};

struct IdentityCase {
  std::vector<double> identities;
  std::vector<Key> keys;
};

// Acquiring the expected key must return the slot already held; a slot stored under another key
// would not match. keys needs at least N entries.
template <std::size_t N>
void expectSlots(const std::array<Slot, N>& slots, const std::vector<Key>& keys, StateRegistry& registry) {
  for (std::size_t i = 0; i < N; ++i) {
    // ASSERT leaves only this helper, not the calling test, but it stops before a null slot is
    // compared.
    ASSERT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(slots[i], registry.acquire(keys[i].identity, keys[i].subKey))
        << "slot " << i << " should be (" << keys[i].identity << ", " << keys[i].subKey << ")";
  }
}

// N cannot be deduced from the vectors, so the caller states it. Both lists of the case must hold
// at least N entries.
template <std::size_t N>
void checkIdentityCase(const IdentityCase& c) {
  StateRegistry registry;
  std::array<Slot, N> slots;
  ASSERT_EQ(acquireIdentities<N>(c.identities.data(), slots, registry), "");
  expectSlots(slots, c.keys, registry);
  for (std::size_t i = 0; i < N; ++i) {
    // Slots must differ pairwise, so a repeated identity may not share state with its first
    // occurrence.
    for (std::size_t j = i + 1; j < N; ++j) EXPECT_NE(slots[i], slots[j]) << i << " and " << j;
  }
}

TEST(AcquireIdentities, RepeatedIdentitiesGetTheNextSubKey) {
  checkIdentityCase<1>({{5}, {{5, 0}}});
  checkIdentityCase<2>({{5, 7}, {{5, 0}, {7, 0}}});
  checkIdentityCase<2>({{5, 5}, {{5, 0}, {5, 1}}});
  // The second 5 has one 5 before it and gets sub-key 1, while 7 is new and gets 0.
  checkIdentityCase<3>({{5, 7, 5}, {{5, 0}, {7, 0}, {5, 1}}});
  checkIdentityCase<3>({{7, 7, 7}, {{7, 0}, {7, 1}, {7, 2}}});
  // 9007199254740991 is 2^53 - 1, the largest identity accepted; the next test refuses 2^53.
  checkIdentityCase<2>({{0, 9007199254740991.0}, {{0, 0}, {9007199254740991L, 0}}});
  // -0.0 and 0 are the same identity, so the second one gets sub-key 1.
  checkIdentityCase<2>({{-0.0, 0}, {{0, 0}, {0, 1}}});
}

TEST(AcquireIdentities, RefusesWhatIsNotANodeHashAndChangesNothing) {
  const double refused[] = {-1, 1.5, std::numeric_limits<double>::quiet_NaN(), 9007199254740992.0,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double bad : refused) {
    StateRegistry registry;
    std::array<Slot, 2> slots;
    const double before[] = {1, 2};
    ASSERT_EQ(acquireIdentities<2>(before, slots, registry), "");
    const auto kept = slots;
    const std::size_t entries = registry.entryCount();

    // The valid 5 comes first, so the list must be checked as a whole before anything is acquired.
    // Otherwise entryCount would rise, because even a dropped slot leaves its entry behind.
    const double identities[] = {5, bad};
    EXPECT_EQ(acquireIdentities<2>(identities, slots, registry), "an identity must be a legacy node hash") << bad;
    EXPECT_EQ(slots, kept) << bad;
    EXPECT_EQ(registry.entryCount(), entries) << bad << ": a refused list must not acquire its valid identities";
  }
}

TEST(AcquireIdentities, ReorderedIdentitiesKeepTheirState) {
  StateRegistry registry;
  std::array<Slot, 2> slots;
  const double first[] = {5, 7};
  ASSERT_EQ(acquireIdentities<2>(first, slots, registry), "");
  slots[0]->publish(0.5);
  slots[1]->publish(0.7);
  // Raw pointers compare the slots without holding them. A shared_ptr here would keep both alive
  // and hide a dropped slot.
  StateSlot* five = slots[0].get();
  StateSlot* seven = slots[1].get();

  // The node is the only holder: swapping must not drop a slot on the way.
  const double swapped[] = {7, 5};
  // Writing straight into slots[0] would release the slot of 5 before slots[1] asked for it, and 5
  // would restart with fresh state.
  ASSERT_EQ(acquireIdentities<2>(swapped, slots, registry), "");
  EXPECT_EQ(slots[0].get(), seven);
  EXPECT_EQ(slots[1].get(), five);
  EXPECT_EQ(slots[1]->published, 0.5);
}

TEST(StateRegistry, HoldersShareASlotThatDiesWithTheLast) {
  StateRegistry registry;
  Slot a = registry.acquire(5, 0);
  Slot b = registry.acquire(5, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, registry.acquire(5, 1));
  EXPECT_NE(a, registry.acquire(6, 0));
  a->rollOver(registry.blockEpoch());
  a->publish(0.25);

  a.reset();
  EXPECT_EQ(b->published, 0.25) << "one holder left keeps the slot alive";
  b.reset();
  // The key is the same, but its last holder is gone, so a new slot with default fields is
  // expected.
  Slot fresh = registry.acquire(5, 0);
  EXPECT_EQ(fresh->value, 0.0);
  EXPECT_EQ(fresh->published, 0.0);
  // Epochs start at 1, so a stamp of 0 belongs to no block.
  EXPECT_EQ(fresh->stamp, 0u);
  EXPECT_FALSE(fresh->valid);
  EXPECT_FALSE(fresh->publishedValid);
}

TEST(StateRegistry, BlockEpochStartsAtOneAndAdvancesByOne) {
  StateRegistry registry;
  EXPECT_EQ(registry.blockEpoch(), 1u);
  registry.advanceBlockEpoch();
  registry.advanceBlockEpoch();
  EXPECT_EQ(registry.blockEpoch(), 3u);
}

// Two users of one slot, processed in either order, see the previous block's write.
TEST(StateSlot, EveryUserOfABlockSeesThePreviousBlocksWrite) {
  StateRegistry registry;
  Slot reader = registry.acquire(5, 0);
  Slot writer = registry.acquire(5, 0);

  registry.advanceBlockEpoch();  // block b
  writer->rollOver(registry.blockEpoch());
  EXPECT_FALSE(writer->valid) << "a new slot starts from the kernel's initial state";
  writer->publish(0.5);

  registry.advanceBlockEpoch();  // block b + 1: the reader runs first
  reader->rollOver(registry.blockEpoch());
  EXPECT_TRUE(reader->valid);
  EXPECT_EQ(reader->value, 0.5);
  // Second rollOver in the same block: the slot has already moved on and keeps 0.5.
  writer->rollOver(registry.blockEpoch());
  EXPECT_EQ(writer->value, 0.5);
  writer->publish(0.75);
  // rollOver must not pick up the 0.75 just published, or the result would depend on the order of
  // the users.
  reader->rollOver(registry.blockEpoch());
  EXPECT_EQ(reader->value, 0.5) << "a write shows only in the next block";
  reader->publish(0.125);

  registry.advanceBlockEpoch();  // block b + 2: the last write of b + 1 won
  writer->rollOver(registry.blockEpoch());
  EXPECT_EQ(writer->value, 0.125);
}

// A stand-in for a kernel node: it holds its slots and counts blocks in them.
struct CountingNode {
  std::array<Slot, 2> slots;

  // The caller advances the epoch first. rollOver must come before the read, since it brings in
  // the previous block's write.
  void process(std::uint64_t epoch) {
    for (const Slot& slot : slots) {
      slot->rollOver(epoch);
      // A slot that is not valid yet counts as 0, so the first block publishes 1 and the tenth
      // publishes 10.
      slot->publish((slot->valid ? slot->value : 0.0) + 1.0);
    }
  }
};

TEST(StateRegistry, StateCrossesARebuildThroughIdentities) {
  StateRegistry registry;
  const double identities[] = {41, 42};
  auto old = std::make_unique<CountingNode>();
  ASSERT_EQ(acquireIdentities<2>(identities, old->slots, registry), "");
  for (int block = 0; block < 10; ++block) {
    registry.advanceBlockEpoch();
    old->process(registry.blockEpoch());
  }

  // The rebuild makes the new node while the old one still plays, then the old one is collected.
  auto rebuilt = std::make_unique<CountingNode>();
  // Acquired while old still holds the slots. After old.reset() the new node is their only holder
  // and continues from 10 to 11.
  ASSERT_EQ(acquireIdentities<2>(identities, rebuilt->slots, registry), "");
  old.reset();
  registry.advanceBlockEpoch();
  rebuilt->process(registry.blockEpoch());
  EXPECT_EQ(rebuilt->slots[0]->value, 10.0);
  EXPECT_EQ(rebuilt->slots[0]->published, 11.0);
  EXPECT_EQ(rebuilt->slots[1]->published, 11.0);

  // A node whose predecessor is already gone starts from scratch.
  rebuilt.reset();
  CountingNode late;
  ASSERT_EQ(acquireIdentities<2>(identities, late.slots, registry), "");
  registry.advanceBlockEpoch();
  late.process(registry.blockEpoch());
  EXPECT_FALSE(late.slots[0]->valid);
  EXPECT_EQ(late.slots[0]->published, 1.0);
}

TEST(StateRegistry, ANewRegistryStartsEveryKernelAfresh) {
  auto prepared = std::make_shared<StateRegistry>();
  CountingNode node;
  const double identities[] = {3, 4};
  ASSERT_EQ(acquireIdentities<2>(identities, node.slots, *prepared), "");
  prepared->advanceBlockEpoch();
  node.process(prepared->blockEpoch());

  auto preparedAgain = std::make_shared<StateRegistry>();
  CountingNode after;
  ASSERT_EQ(acquireIdentities<2>(identities, after.slots, *preparedAgain), "");
  // node still holds its slots, so the difference comes from the separate registries and not from
  // slots that died.
  EXPECT_NE(after.slots[0], node.slots[0]);
  preparedAgain->advanceBlockEpoch();
  after.process(preparedAgain->blockEpoch());
  EXPECT_FALSE(after.slots[0]->valid);
}

// Fills the map with `total` entries of which `live` stay held, making the last one new.
std::vector<Slot> fill(StateRegistry& registry, std::size_t total, std::size_t live) {
  std::vector<Slot> held;
  for (std::size_t i = 0; i < total; ++i) {
    Slot slot = registry.acquire(static_cast<long>(1000 + i), 0);
    // Keeps the last `live` slots: with 63 and 39 those are i = 24 to 62, keys 1024 to 1062. The
    // others die at the end of their pass but leave an entry. The sum avoids total - live, which
    // would wrap if live were larger.
    if (i + live >= total) held.push_back(slot);
  }
  return held;
}

TEST(StateRegistry, SweepsDeadEntriesWhenANewSlotReachesTheThreshold) {
  struct Case {
    std::size_t live;
    std::size_t threshold;
  };
  // After a sweep the threshold is twice the number of live entries but at least 64: 40 gives 80,
  // 33 gives 66, and 30 gives 64.
  for (const Case c : {Case{40, 80}, Case{30, 64}, Case{32, 64}, Case{33, 66}, Case{64, 128}}) {
    StateRegistry registry;
    // One fewer than c.live, because the slot acquired below is live too.
    const auto held = fill(registry, 63, c.live - 1);
    EXPECT_EQ(registry.entryCount(), 63u) << "no sweep below the threshold";
    EXPECT_EQ(registry.sweepThreshold(), 64u);
    // This is the 64th entry, so it reaches the threshold and triggers the sweep, which must keep
    // the new slot itself.
    const Slot last = registry.acquire(5000, 0);
    EXPECT_EQ(registry.entryCount(), c.live) << c.live;
    EXPECT_EQ(registry.sweepThreshold(), c.threshold) << c.live;
    // The lowest key still held. With 39 held slots it is 1000 + 63 - 39 = 1024.
    const long firstHeld = static_cast<long>(1000 + 63 - held.size());
    for (std::size_t k = 0; k < held.size(); ++k) {
      EXPECT_EQ(held[k], registry.acquire(firstHeld + static_cast<long>(k), 0)) << "a live slot was swept";
    }
    EXPECT_EQ(last, registry.acquire(5000, 0));
  }
}

TEST(StateRegistry, FindingOrReplacingASlotDoesNotGrowOrSweep) {
  StateRegistry registry;
  const auto held = fill(registry, 63, 1);  // 62 dead entries and one live one (1062)
  ASSERT_EQ(registry.entryCount(), 63u);
  EXPECT_EQ(registry.acquire(1062, 0), held[0]);
  EXPECT_EQ(registry.entryCount(), 63u);
  // The key is already in the map, so the count stays at 63 and the sweep at 64 is not reached.
  // The slot itself is new and not valid.
  const Slot again = registry.acquire(1000, 0);  // replaces a dead entry in place
  EXPECT_EQ(registry.entryCount(), 63u);
  EXPECT_EQ(registry.sweepThreshold(), 64u);
  EXPECT_FALSE(again->valid);
}

}  // namespace
}  // namespace tavrin
