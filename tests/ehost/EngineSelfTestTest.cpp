/*
 * Renders a fixed test graph offline, hashes its samples and compares the hash, written as sixteen
 * hex digits, with a pinned text. One test repeats that render from selfTestBatch through
 * OfflineRender, so the samples behind the fingerprint can be inspected and tied back to
 * renderSelfTest. The others pin the batch's opcode sequence and check the hash on inputs with
 * known results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "audiohost/EngineSelfTest.h"
#include "audiohost/OfflineRender.h"

namespace {

using tavrin::binding::fingerprintSamples;
using tavrin::binding::fnv1a64;
using tavrin::binding::hex64;
using tavrin::binding::renderSelfTest;
using tavrin::binding::renderSelfTestWithout;
using tavrin::binding::selfTestBatch;

// The span borrows the bytes of s, so the text must outlive it; the string literals passed here
// do.
std::span<unsigned char const> bytesOf(std::string_view s)
{
    return {reinterpret_cast<unsigned char const*>(s.data()), s.size()};
}

bool isLowerHex16(std::string const& s)
{
    return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(EngineSelfTest, FingerprintIsStableAndPinned)
{
    auto const first = renderSelfTest();
    EXPECT_TRUE(isLowerHex16(first)) << first;
    EXPECT_EQ(renderSelfTest(), first);
    // Reviewed fingerprint of the fixed graph; a change here means a node kind renders differently.
    EXPECT_EQ(first, "c4839235b3fdbbdf");
}

TEST(EngineSelfTest, TheGraphRendersBoundedSoundWithTheDelayedCopy)
{
    tavrin::host::OfflineRender offline(48000.0, 1);
    ASSERT_EQ(offline.host.applyInstructions(selfTestBatch()), 0);
    std::vector<double> out(48000, 0.0);
    double* channels[] = {out.data()};
    // 375 blocks of 128 frames fill the 48000 samples exactly, one second at 48 kHz.
    ASSERT_TRUE(offline.render(375, channels, 1));
    double early = 0.0, late = 0.0;
    // The conditional yields a reference, so each sample raises the peak of its own part: samples
    // 0 to 11999 go to early, the rest to late.
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << i;
        (i < 12000 ? early : late) = std::max(i < 12000 ? early : late, std::fabs(out[i]));
    }
    EXPECT_GT(early, 0.0);
    EXPECT_LT(late, 4.0);
    EXPECT_NE(hex64(fingerprintSamples(out)), hex64(fingerprintSamples(std::vector<double>(48000, 0.0))));
    EXPECT_EQ(hex64(fingerprintSamples(out)), renderSelfTest());
}

TEST(EngineSelfTest, MissingKindGivesTheEmptyText)
{
    EXPECT_EQ(renderSelfTestWithout("tavrin.noise"), "");
    // Leaving out a kind the graph does not use must leave the fingerprint as it is.
    EXPECT_EQ(renderSelfTestWithout("no.such.kind"), renderSelfTest());
}

TEST(EngineSelfTest, BatchHasThe38InstructionsInOrder)
{
    auto const batch = selfTestBatch();
    ASSERT_EQ(batch.size(), 38u);
    std::vector<double> opcodes;
    for (auto const& i : batch)
        opcodes.push_back(i.getArray().at(0).getNumber());
    // 8 creates, 8 appends and 20 property sets, then one activate and one commit, make 38.
    std::vector<double> expected(8, 0.0);
    expected.insert(expected.end(), 8, 2.0);
    expected.insert(expected.end(), 20, 3.0);
    expected.push_back(4.0);
    expected.push_back(5.0);
    EXPECT_EQ(opcodes, expected);
}

TEST(EngineSelfTest, HasherMeetsPublishedVectorsAndSilenceIsNotTheBasis)
{
    EXPECT_EQ(hex64(fnv1a64(bytesOf(""))), "cbf29ce484222325");
    EXPECT_EQ(hex64(fnv1a64(bytesOf("a"))), "af63dc4c8601ec8c");
    EXPECT_EQ(hex64(fnv1a64(bytesOf("foobar"))), "85944171f73967e8");
    // 48,000 zero samples: 384,000 zero bytes.
    std::vector<double> const silence(48000, 0.0);
    EXPECT_EQ(hex64(fingerprintSamples(silence)), "d5998a159b615325");
    // Sample bytes go least significant first: 1.0 is 00 00 00 00 00 00 f0 3f.
    unsigned char const one[] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    EXPECT_EQ(fingerprintSamples(std::vector<double>{1.0}), fnv1a64(one));
    // Short values are padded with leading zeros to sixteen digits.
    EXPECT_EQ(hex64(0xabc), "0000000000000abc");
    EXPECT_EQ(hex64(0xffffffffffffffffull), "ffffffffffffffff");
}

} // namespace
