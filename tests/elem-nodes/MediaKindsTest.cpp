/*
 * Pins down the registry of media node kinds: the exact names in their order, and that each
 * factory builds a node carrying the id it was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

TEST(MediaKinds, ListsEveryMediaKindInRegistryOrder)
{
    std::vector<std::string> names;
    for (auto const& kind : nodes::mediaKinds())
        names.push_back(kind.name);
    std::vector<std::string> const expected{
        "sample",   "sampleseq", "sampleseq2", "table",        "mc.capture", "mc.sample", "mc.sampleseq",
        "mc.sampleseq2", "mc.table", "blepsaw", "blepsquare", "bleptriangle", "meter", "scope",
        "snapshot", "capture",   "convolve",   "fft"};
    // The whole vectors are compared, so adding, removing or moving a kind means changing this
    // list too.
    EXPECT_EQ(names, expected);
}

TEST(MediaKinds, EveryFactoryMakesANodeWithItsId)
{
    for (auto const& kind : nodes::mediaKinds()) {
        auto node = kind.factory(42, kSampleRate, kBlockSize);
        ASSERT_NE(node, nullptr) << kind.name;
        EXPECT_EQ(node->getId(), 42) << kind.name;
    }
}

}  // namespace
}  // namespace elem::testing::media
