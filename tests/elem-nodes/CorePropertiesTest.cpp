/*
 * Checks which property values each node kind accepts, which return code a refusal gives, and that
 * a refused value changes neither the stored properties nor the sound. The table drives one
 * parameterised test that sets a single property on a node made for that row and then looks the
 * key up in getProperties(). A separate test goes on to render, because storage alone does not
 * show which value the node is playing with.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

// expected is a plain int so that it can hold any of the return codes; anything but Ok also means
// that the key must be absent afterwards.
struct PropertyCase {
    char const* kind;
    char const* key;
    js::Value value;
    int expected;
};

class CoreProperties : public ::testing::TestWithParam<PropertyCase> {};

// Bad values come back as the runtime's return codes; a refused value is not stored.
TEST_P(CoreProperties, AreCheckedOnTheControlThread)
{
    auto const& c = GetParam();
    // The node is made anew for each row, so a key found later can only come from the one call
    // below, and rows cannot affect each other.
    auto node = makeCoreNode(c.kind);
    SharedResourceMap resources;
    EXPECT_EQ(node->setProperty(c.key, c.value, resources), c.expected) << c.kind << "." << c.key;
    // Both sides are booleans, so this checks two directions at once: an accepted value must be
    // stored and a refused one must not be.
    EXPECT_EQ(node->getProperties().count(c.key) == 1, c.expected == ReturnCode::Ok) << c.kind << "." << c.key;
}

// Naming the parameter type makes a nested brace list an object. Written bare inside js::Array,
// the pairs could be taken for something else.
js::Value object(js::Object o) { return o; }

constexpr int Ok = ReturnCode::Ok;
constexpr int BadType = ReturnCode::InvalidPropertyType;
constexpr int BadValue = ReturnCode::InvalidPropertyValue;

// The same value can fare differently by kind: size -1 is refused by "delay" while "sdelay" takes
// -5, and tickInterval -0.5 is refused by "sparseq" but merely kept by "seq". The key of a step's
// time differs too, "tickTime" for "sparseq" and "time" for "sparseq2". A wrong type and a bad
// number have separate codes, so "3" gives BadType for "const" where NAN gives BadValue.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreProperties,
    ::testing::Values(
        PropertyCase{"in", "channel", 1, Ok}, PropertyCase{"in", "channel", "left", BadType},
        // What the library takes or refuses, it takes or refuses here: a channel below 0 is silence, a
        // negative hold none, an unknown mode name leaves the mode, a name may be a number; a flag is a
        // boolean and "interpolate" a number, an offset is not negative.
        PropertyCase{"in", "channel", -1, Ok},
        PropertyCase{"const", "value", 3.5, Ok}, PropertyCase{"const", "value", "3", BadType},
        PropertyCase{"const", "value", NAN, BadValue}, PropertyCase{"const", "value", INFINITY, BadValue},
        PropertyCase{"maxhold", "hold", 10, Ok}, PropertyCase{"maxhold", "hold", true, BadType},
        PropertyCase{"maxhold", "hold", -5, Ok},
        PropertyCase{"once", "arm", true, Ok}, PropertyCase{"once", "arm", "yes", BadType},
        PropertyCase{"once", "arm", 1, BadType},
        PropertyCase{"rand", "seed", 12, Ok}, PropertyCase{"rand", "seed", js::Null{}, BadType},
        PropertyCase{"seq", "seq", js::Array{1, 2}, Ok}, PropertyCase{"seq", "seq", 1, BadType},
        PropertyCase{"seq", "seq", js::Array{1, "two"}, BadType}, PropertyCase{"seq", "hold", 1, BadType},
        PropertyCase{"seq", "loop", "no", BadType}, PropertyCase{"seq", "loop", 0, BadType},
        PropertyCase{"seq2", "offset", "1", BadType}, PropertyCase{"seq", "offset", -0.5, BadValue},
        PropertyCase{"seq2", "offset", -1, BadValue}, PropertyCase{"sparseq", "offset", -1, BadValue},
        PropertyCase{"sparseq", "interpolate", true, BadType}, PropertyCase{"sparseq", "interpolate", 1, Ok},
        PropertyCase{"sparseq", "follow", 1, BadType}, PropertyCase{"sparseq", "follow", true, Ok},
        PropertyCase{"sparseq", "tickInterval", 0, Ok}, PropertyCase{"sparseq", "tickInterval", -0.5, BadValue},
        PropertyCase{"sparseq", "tickInterval", true, BadType}, PropertyCase{"seq", "tickInterval", -0.5, Ok},
        PropertyCase{"sparseq", "seq", js::Array{object({{"tickTime", 0}, {"value", 1}})}, Ok},
        PropertyCase{"sparseq", "seq", js::Array{object({{"time", 0}, {"value", 1}})}, BadType},
        PropertyCase{"sparseq", "seq", js::Array{1}, BadType},
        PropertyCase{"sparseq", "loop", false, Ok}, PropertyCase{"sparseq", "loop", js::Array{4, 8}, Ok},
        PropertyCase{"sparseq", "loop", js::Array{8, 4}, Ok}, PropertyCase{"sparseq", "loop", js::Array{2, 2}, Ok},
        PropertyCase{"sparseq", "loop", js::Array{4}, BadType}, PropertyCase{"sparseq", "loop", true, BadType},
        PropertyCase{"sparseq2", "seq", js::Array{object({{"time", 0.5}, {"value", 1}})}, Ok},
        PropertyCase{"sparseq2", "seq", js::Array{object({{"time", NAN}, {"value", 1}})}, BadValue},
        PropertyCase{"sparseq2", "interpolate", "linear", BadType},
        PropertyCase{"delay", "size", 48000, Ok}, PropertyCase{"delay", "size", "big", BadType},
        PropertyCase{"delay", "size", -1, BadValue}, PropertyCase{"delay", "size", 268343072, BadValue},
        PropertyCase{"delay", "size", NAN, BadValue}, PropertyCase{"sdelay", "size", 0.5, Ok},
        PropertyCase{"sdelay", "size", -5, Ok},
        PropertyCase{"sdelay", "size", 1e12, BadValue},
        PropertyCase{"svf", "mode", "notch", Ok}, PropertyCase{"svf", "mode", "Notch", Ok},
        PropertyCase{"svf", "mode", 2, BadType}, PropertyCase{"svfshelf", "mode", "bell", Ok},
        PropertyCase{"svfshelf", "mode", "lowpass", Ok}, PropertyCase{"mm1p", "mode", "allpass", Ok},
        PropertyCase{"mm1p", "mode", "bandpass", Ok},
        PropertyCase{"tapIn", "name", "fb", Ok}, PropertyCase{"tapOut", "name", 1, BadType},
        PropertyCase{"metro", "interval", 250, Ok}, PropertyCase{"metro", "interval", 0, BadValue},
        PropertyCase{"metro", "interval", "fast", BadType}, PropertyCase{"metro", "name", 5, Ok},
        PropertyCase{"metro", "name", js::Array{}, Ok},
        // Keys a kind does not read are kept, as the runtime stores every property.
        PropertyCase{"phasor", "key", "p1", Ok}, PropertyCase{"add", "_internal:numChildren", 2, Ok}),
    [](auto const& info) {
        // Test names may hold only letters, digits and underscores, so the colon in
        // "_internal:numChildren" has to be replaced. The index keeps rows apart that share kind
        // and key. The cast matters because std::isalnum is undefined for a negative char.
        auto name = std::string(info.param.kind) + "_" + info.param.key + "_" + std::to_string(info.index);
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(CoreProperties, RefusedValueLeavesThePreviousOneInForce)
{
    auto h = harnessFor("const", {{"value", 2}}, 4);
    // The two refusals differ in cause: a string where a number belongs here, and below a number
    // that is out of range.
    EXPECT_EQ(h.set("value", "three"), ReturnCode::InvalidPropertyType);
    EXPECT_EQ(h.render({}, 4)[0], Signal(4, 2.0));
    auto d = harnessFor("sdelay", {{"size", 2}}, 4);
    EXPECT_EQ(d.set("size", 1e12), ReturnCode::InvalidPropertyValue);
    // The impulse still comes out two samples late, which shows that the delay of 2 set at
    // construction is the one in use.
    EXPECT_EQ(d.render({impulse(4)}, 4)[0], impulse(4, 2));
}

} // namespace
} // namespace elem::testing::core
