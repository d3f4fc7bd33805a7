/*
 * Checks how script values are tagged, ordered, read, compared and turned into integers, and how
 * the graph node base stores them as properties. Two of the tests walk a table and print the
 * failing row's name or input. The node test comes last and leans on the rules before it: it
 * compares a stored value by content and expects the same exception for a read of the wrong type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "elem/GraphNode.h"
#include "elem/Value.h"

namespace js = elem::js;

TEST(EngineValue, AlternativesComeInTagOrder)
{
    struct Case {
        js::Value value;
        js::Tag tag;
        char const* name;
    };
    // 3 and 2.5f both land on the Number tag, so a tag does not tell which C++ number type a value
    // was built from.
    Case const cases[] = {
        {js::Value(), js::Tag::Undefined, "undefined"},
        {js::Value(js::Null{}), js::Tag::Null, "null"},
        {js::Value(true), js::Tag::Boolean, "boolean"},
        {js::Value(3), js::Tag::Number, "number"},
        {js::Value(2.5f), js::Tag::Number, "number"},
        {js::Value("text"), js::Tag::String, "string"},
        {js::Value(js::Object{{"b", 1}, {"a", 2}}), js::Tag::Object, "object"},
        {js::Value(js::Array{1, "x"}), js::Tag::Array, "array"},
        {js::Value(js::Float32Array{1.0f, 2.0f}), js::Tag::Float32Array, "Float32Array"},
        {js::Value(js::Uint8Array{1, 2}), js::Tag::Uint8Array, "Uint8Array"},
        {js::Value(js::Function([](js::Array const&) { return js::Value(); })), js::Tag::Function, "function"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value.tag(), c.tag) << c.name;
        EXPECT_STREQ(js::tagName(c.value.tag()), c.name);
    }
    // The tags count up from Undefined at 0, so Function is 9 only while no tag is added or
    // removed before it.
    EXPECT_EQ(static_cast<int>(js::Tag::Function), 9);
}

TEST(EngineValue, ObjectsListKeysInByteOrder)
{
    // The keys go in as success, message, B. Upper case letters have smaller byte values than
    // lower case ones, so B comes out first.
    js::Object o{{"success", true}, {"message", "Ok"}, {"B", 1}};
    std::vector<std::string> keys;
    for (auto const& [k, v] : o)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "message", "success"}));
}

TEST(EngineValue, WrongAlternativeThrowsBadVariantAccess)
{
    js::Value n(1.0);
    EXPECT_THROW((void)n.getBool(), std::bad_variant_access);
    EXPECT_THROW((void)n.getString(), std::bad_variant_access);
    EXPECT_EQ(n.getNumber(), 1.0);
}

TEST(EngineValue, EqualityComparesContentButNeverFunctions)
{
    EXPECT_EQ(js::Value(js::Array{1, "a", js::Object{{"k", true}}}), js::Value(js::Array{1, "a", js::Object{{"k", true}}}));
    EXPECT_NE(js::Value(1), js::Value("1"));
    EXPECT_NE(js::Value(js::Array{1}), js::Value(js::Array{2}));
    // Even one and the same function value is unequal to itself, so code that looks for changes by
    // comparing will see a function as changed.
    js::Value f(js::Function([](js::Array const&) { return js::Value(); }));
    EXPECT_NE(f, f);
}

TEST(EngineValue, NumbersBecomeIntegersByTruncationWithSaturation)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        std::int64_t as64;
        std::int32_t as32;
        std::uint32_t asU32;
    };
    // NaN becomes 0 and fractions are cut towards zero. 2147483648.0 is one more than INT32_MAX,
    // so the 32-bit signed result stops at the limit while the unsigned one still holds it.
    // 9223372036854775808.0 is one past INT64_MAX.
    Case const cases[] = {
        {0.0, 0, 0, 0},
        {2.9, 2, 2, 2},
        {-2.9, -2, -2, 0},
        {nan, 0, 0, 0},
        {inf, INT64_MAX, INT32_MAX, UINT32_MAX},
        {-inf, INT64_MIN, INT32_MIN, 0},
        {2147483648.0, 2147483648LL, INT32_MAX, 2147483648u},
        {-2147483649.0, -2147483649LL, INT32_MIN, 0},
        {4294967296.0, 4294967296LL, INT32_MAX, UINT32_MAX},
        {9223372036854775808.0, INT64_MAX, INT32_MAX, UINT32_MAX},
        {9007199254740991.0, 9007199254740991LL, INT32_MAX, UINT32_MAX},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(js::toIntegerSaturating<std::int64_t>(c.in), c.as64) << c.in;
        EXPECT_EQ(js::toIntegerSaturating<std::int32_t>(c.in), c.as32) << c.in;
        EXPECT_EQ(js::toIntegerSaturating<std::uint32_t>(c.in), c.asU32) << c.in;
    }
}

namespace {
struct PlainNode : elem::GraphNode<double> {
    using GraphNode::GraphNode;
    void process(elem::BlockContext<double> const&) override {}
};
} // namespace

TEST(EngineGraphNode, BaseStoresPropertiesAndReadsThemWithDefaults)
{
    PlainNode node(7, 44100.0, 64);
    elem::SharedResourceMap resources;
    EXPECT_EQ(node.getId(), 7);
    EXPECT_EQ(node.getSampleRate(), 44100.0);
    EXPECT_EQ(node.getBlockSize(), 64);
    EXPECT_FALSE(node.getPropertyWithDefault<bool>("active", false));
    EXPECT_EQ(node.setProperty("active", js::Value(true), resources), 0);
    EXPECT_TRUE(node.getPropertyWithDefault<bool>("active", false));
    EXPECT_EQ(node.setProperty("active", js::Value(1.0)), 0);
    EXPECT_EQ(node.getProperties().at("active"), js::Value(1.0));
    // The default covers a missing key only; a stored number read as bool throws.
    EXPECT_THROW((void)node.getPropertyWithDefault<bool>("active", false), std::bad_variant_access);
}
