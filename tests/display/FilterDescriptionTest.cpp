/*
 * Runs the filter description parser over JSON texts and checks either the exact error message or
 * the parsed nodes. Two tests are tables of text and expected outcome, which pin down the limits,
 * the wording and the order of the checks, since the first fault found decides the message. The
 * third parses one graph of twelve nodes and checks where the members end up: names as integers in
 * modes, numbers in params, node references in inputs. The helpers build the JSON by joining
 * strings, so a fragment can be left open or faulty on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/FilterDescription.h"

namespace display = tavrin::player::display;
using display::FilterDescription;
using display::FilterKind;

namespace {

// Gives the parser's message, or the word "parsed" on success, so that one table can hold accepted
// and refused texts alike. On success the error string must have stayed empty.
std::string descriptionError(const std::string& text) {
  std::string error;
  const auto description = display::parseFilterDescription(text, error);
  if (description) {
    EXPECT_TRUE(error.empty());
    return "parsed";
  }
  return error;
}

// A refused text is recorded as a failure that does not stop the test, and an empty description is
// returned in place of a missing one. Callers therefore have to check the node count before they
// index into nodes.
FilterDescription parsedDescription(const std::string& text) {
  std::string error;
  const auto description = display::parseFilterDescription(text, error);
  EXPECT_TRUE(description) << text << ": " << error;
  return description.value_or(FilterDescription{});
}

// A description of the given nodes whose output is the last one.
std::string graphOf(const std::vector<std::string>& nodes) {
  // The node texts go in as they are, without being checked, so one string may also hold two nodes
  // separated by a comma. The output is counted from the strings, not from the nodes inside them.
  std::string text = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
  // The list must not be empty: size() is unsigned, so 0 - 1 would wrap round to a huge index.
  return text + R"(],"output":)" + std::to_string(nodes.size() - 1) + "}";
}

// The value is text and is repeated unquoted, so it need not be a number: a whole node works as
// well, which is how the list of 257 nodes is made. A count of 0 gives an empty list.
std::string numberList(int count, const std::string& value) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + value;
  return out + "]";
}

const std::string kSource = R"({"kind":"source"})";
// Left open, without the closing brace, so that a case can add its own offsets, tileMode and
// convolveAlpha. It does not end in a comma, so the added text has to begin with one. The 3 by 2
// size needs six kernel values and allows offsetX from 0 to 2 and offsetY from 0 to 1.
const std::string kConvolveStart = R"({"kind":"convolve","input":0,"sizeX":3,"sizeY":2,"kernel":[1,2,3,4,5,6],"gain":1,"bias":0)";
// Also left open, but ending in a comma: the added text starts directly with a member. What is
// still lacking is the light.
const std::string kLightingStart =
    R"({"kind":"lighting","input":0,"lighting":"diffuse","color":[1,1,1,1],"surfaceScale":1,"constant":1,"shininess":1,)";
// Lacks the tile sides, the two base frequencies and the seed, which the cases add or leave out.
const std::string kTurbulenceStart = R"({"kind":"turbulence","noise":"turbulence","octaves":2,)";

// A table node with its four lists, of which the second is the one under test. The others are
// valid, 256 times 7, so a fault can come from that list alone.
std::string tables(const std::string& second) {
  const std::string table = numberList(256, "7");
  return R"({"kind":"table","input":0,"tables":[)" + table + "," + second + "," + table + "," + table + "]}";
}

}  // namespace

// The checks run in a fixed order: the JSON itself, then the node list and its length, then the
// output, and last the nodes. A text with several faults gets the message of the earliest check.
TEST(FilterDescription, TopLevelRulesComeBeforeAnyNode) {
  const std::string needs = "a filter description needs a list of 1 to 256 nodes";
  const std::string output = "a filter description's output does not name one of its nodes";
  // 256 nodes is the largest list allowed, and graphOf makes 255 its output; the case with 257
  // nodes is refused.
  std::vector<std::string> many(256, kSource);
  // The position in a JSON error is the offset at which the text ran out: the second text is 10
  // characters long, so it ends at 10. The output has to be a whole number below the node count.
  // It is judged by value, so 0.0 is accepted, while 0.5, -1 and the string "0" are not. Unknown
  // members, such as extra, are ignored.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the filter description is not JSON: unexpected end at 0"},
      {R"({"nodes":[)", "the filter description is not JSON: unexpected end at 10"},
      {"[]", needs},
      {R"({"output":0})", needs},
      {R"({"nodes":{},"output":0})", needs},
      {R"({"nodes":[],"output":0})", needs},
      {graphOf(many), "parsed"},
      {R"({"nodes":)" + numberList(257, kSource) + R"(,"output":0})", needs},
      {R"({"nodes":[{"kind":"source"}]})", output},
      {R"({"nodes":[{"kind":"source"}],"output":1})", output},
      {R"({"nodes":[{"kind":"source"}],"output":-1})", output},
      {R"({"nodes":[{"kind":"source"}],"output":0.5})", output},
      {R"({"nodes":[{"kind":"source"}],"output":"0"})", output},
      // The output is checked before the faulty node is read.
      {R"({"nodes":[{"kind":"blur","input":0}],"output":1})", output},
      {R"({"nodes":[{"kind":"Blur"}],"output":0})", "filter node 0 has no known kind"},
      {R"({"nodes":[{"kind":"source"},7],"output":0})", "filter node 1 has no known kind"},
      {R"({"nodes":[{"kind":"source"},{"kind":4}],"output":0})", "filter node 1 has no known kind"},
      {R"({"nodes":[{"kind":"source"},{"input":0}],"output":0})", "filter node 1 has no known kind"},
      {R"({"nodes":[{"kind":"source"}],"output":0.0,"extra":true})", "parsed"},
  };
  // Some texts run to thousands of characters, so the failure message shows just the first 80.
  // Taking them from the empty text is fine, as position 0 is still within its range.
  for (const auto& [text, expected] : cases) EXPECT_EQ(descriptionError(text), expected) << text.substr(0, 80);
}

// A node may refer to nodes before it but not to itself or later ones, which keeps the graph free
// of cycles. Members are checked in a fixed order: with input 5 and sigmaX -1 the input is
// reported, and a negative constant comes before an unknown light. The string holding two nodes
// makes three in all with output 1, so the fault in node 2 shows that nodes after the output are
// read too.
TEST(FilterDescription, NodeFaultsCarryTheirNodeAndOnlyTheFirstIsReported) {
  // The 255.5 case cuts a list short: 255 ones, 254 commas and two brackets make 511 characters,
  // so keeping 510 drops the closing bracket, and the added value becomes entry 256. In merge, 2
  // at node 2 is a well-formed index that is not earlier, while -1, 0.5 and "0" are no index at
  // all, hence two messages. Convolve refuses the mirror mode that crop accepts. A crop is checked
  // even on a source, where compiling ignores it; a size of 0 is allowed, a negative one is not.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{R"({"kind":"blur","input":0,"sigmaX":1,"sigmaY":1})"}, "filter node 0: input does not name an earlier node"},
      {{kSource, kSource, kSource, R"({"kind":"blur","input":3,"sigmaX":1,"sigmaY":1})"},
       "filter node 3: input does not name an earlier node"},
      {{kSource, kSource, kSource, R"({"kind":"blur","input":2.0,"sigmaX":1,"sigmaY":1})"}, "parsed"},
      {{kSource, R"({"kind":"blur","input":-1,"sigmaX":1,"sigmaY":1})"}, "filter node 1: input does not name an earlier node"},
      {{kSource, R"({"kind":"blur","input":0.5,"sigmaX":1,"sigmaY":1})"}, "filter node 1: input does not name an earlier node"},
      {{kSource, R"({"kind":"blur","sigmaX":1,"sigmaY":1})"}, "filter node 1: input does not name an earlier node"},
      {{kSource, R"({"kind":"blur","input":0,"sigmaX":-1,"sigmaY":1})"}, "filter node 1: sigmaX is negative"},
      {{kSource, R"({"kind":"blur","input":0,"sigmaX":1})"}, "filter node 1: sigmaY is not a number"},
      // Reading goes on after a fault, but only the first is reported.
      {{kSource, R"({"kind":"blur","input":5,"sigmaX":-1})"}, "filter node 1: input does not name an earlier node"},
      {{kSource, R"({"kind":"blur","input":0,"sigmaX":1,"sigmaY":1}, {"kind":"Nope"})"},
       "filter node 2 has no known kind"},
      {{R"({"kind":"flood","color":[1,0,0]})"}, "filter node 0: color is not a list of 4 to 4 numbers"},
      {{R"({"kind":"flood","color":[1,0,0,"1"]})"}, "filter node 0: color holds something that is not a number"},
      {{R"({"kind":"flood","color":[1,0,0,1],"sigmaX":"ignored"})"}, "parsed"},
      {{kSource, R"({"kind":"crop","input":0})"}, "parsed"},
      {{kSource, R"({"kind":"crop","input":0,"tileMode":2})"}, "filter node 1: tileMode is not a string"},
      {{kSource, R"({"kind":"crop","input":0,"tileMode":"Mirror"})"}, "filter node 1: tileMode is not one of its kinds"},
      {{kSource, kConvolveStart + R"(,"offsetX":2,"offsetY":1,"tileMode":"mirror"})"},
       "filter node 1: tileMode is not one of its kinds"},
      {{kSource, kConvolveStart + R"(,"offsetX":2,"offsetY":1})"}, "filter node 1: tileMode is not a string"},
      {{kSource, kConvolveStart + R"(,"offsetX":3,"offsetY":1,"tileMode":"clamp"})"},
       "filter node 1: offsetX is not a whole number from 0 to 2"},
      {{kSource, kConvolveStart + R"(,"offsetX":2,"offsetY":2,"tileMode":"clamp"})"},
       "filter node 1: offsetY is not a whole number from 0 to 1"},
      {{kSource, R"({"kind":"convolve","input":0,"sizeX":3,"sizeY":2,"kernel":[1,2,3,4,5],"gain":1,"bias":0,"offsetX":0,"offsetY":0,"tileMode":"clamp"})"},
       "filter node 1: kernel is not a list of 6 to 6 numbers"},
      {{kSource, R"({"kind":"convolve","input":0,"sizeX":10,"sizeY":2,"kernel":[1,2],"gain":1,"bias":0,"offsetX":0,"offsetY":0,"tileMode":"clamp"})"},
       "filter node 1: sizeX is not a whole number from 1 to 9"},
      {{kSource, R"({"kind":"convolve","input":0,"sizeX":1.5,"sizeY":2,"kernel":[1,2],"gain":1,"bias":0,"offsetX":0,"offsetY":0,"tileMode":"clamp"})"},
       "filter node 1: sizeX is not a whole number from 1 to 9"},
      {{kSource, tables(numberList(256, "255"))}, "parsed"},
      {{kSource, tables(numberList(255, "1").substr(0, 255 * 2) + ",255.5]")},
       "filter node 1: a table holds something that is not a byte"},
      {{kSource, tables(numberList(255, "1"))}, "filter node 1: each table is not a list of 256 to 256 numbers"},
      {{kSource, tables(numberList(256, "-1"))}, "filter node 1: a table holds something that is not a byte"},
      {{kSource, tables(numberList(256, "256"))}, "filter node 1: a table holds something that is not a byte"},
      {{kSource, R"({"kind":"table","input":0,"tables":[[],[],[]]})"}, "filter node 1: tables is not four lists"},
      {{kSource, R"({"kind":"table","input":0})"}, "filter node 1: tables is not four lists"},
      {{kSource, kSource, R"({"kind":"merge","inputs":[0,1]})"}, "parsed"},
      {{kSource, kSource, R"({"kind":"merge","inputs":[0,2]})"}, "filter node 2: inputs does not name earlier nodes"},
      {{kSource, kSource, R"({"kind":"merge","inputs":[]})"}, "parsed"},
      {{kSource, R"({"kind":"merge","inputs":[0,-1]})"}, "filter node 1: inputs holds something that is not a node"},
      {{kSource, R"({"kind":"merge","inputs":[0,"0"]})"}, "filter node 1: inputs holds something that is not a node"},
      {{kSource, R"({"kind":"merge","inputs":[0,0.5]})"}, "filter node 1: inputs holds something that is not a node"},
      {{kSource, R"({"kind":"merge"})"}, "filter node 1: inputs is not a list of at most 64 nodes"},
      {{kSource, R"({"kind":"merge","inputs":)" + numberList(64, "0") + "}"}, "parsed"},
      {{kSource, R"({"kind":"merge","inputs":)" + numberList(65, "0") + "}"},
       "filter node 1: inputs is not a list of at most 64 nodes"},
      {{kSource, R"({"kind":"blend","background":0,"foreground":0,"mode":28})"}, "parsed"},
      {{kSource, R"({"kind":"blend","background":0,"foreground":0,"mode":29})"},
       "filter node 1: mode is not a whole number from 0 to 28"},
      {{kSource, R"({"kind":"blend","background":0,"mode":3})"}, "filter node 1: foreground does not name an earlier node"},
      {{kSource, R"({"kind":"arithmetic","background":0,"foreground":0,"k1":1,"k2":1,"k3":1})"},
       "filter node 1: k4 is not a number"},
      {{kSource, R"({"kind":"morphology","input":0,"operator":"open","radiusX":1,"radiusY":1})"},
       "filter node 1: operator is not one of its kinds"},
      {{kSource, R"({"kind":"displacementMap","color":0,"displacement":0,"scale":1,"xChannel":"R","yChannel":"a"})"},
       "filter node 1: yChannel is not one of its kinds"},
      {{kSource, kLightingStart + R"("light":{"kind":"distant","direction":[0,0,1]}})"}, "parsed"},
      {{kSource, R"({"kind":"lighting","input":0,"lighting":"diffuse","color":[1,1,1,1],"surfaceScale":1,"constant":1,"light":{"kind":"distant","direction":[0,0,1]}})"},
       "filter node 1: shininess is not a number"},
      {{kSource, kLightingStart + R"("light":[1]})"}, "filter node 1: light is not an object"},
      {{kSource, kLightingStart + R"("light":{"kind":"sun"}})"}, "filter node 1: light is not distant, point or spot"},
      {{kSource, kLightingStart + R"("light":{}})"}, "filter node 1: light is not distant, point or spot"},
      {{kSource, kLightingStart + R"("light":{"kind":"point","location":[1,2]}})"},
       "filter node 1: location is not a list of 3 to 3 numbers"},
      {{kSource, kLightingStart + R"("light":{"kind":"spot","location":[1,2,3],"target":[0,0,0],"falloffExponent":1}})"},
       "filter node 1: a spot light needs its location, target, falloffExponent and cutoffAngle"},
      {{kSource, kLightingStart + R"("light":{"kind":"spot","location":[1,2,3],"target":[0,0],"falloffExponent":1,"cutoffAngle":30}})"},
       "filter node 1: target is not a list of 3 to 3 numbers"},
      {{kSource, R"({"kind":"lighting","input":0,"lighting":"diffuse","color":[1,1,1,1],"surfaceScale":1,"constant":-1,"shininess":1,"light":{"kind":"sun"}})"},
       "filter node 1: constant is negative"},
      {{kTurbulenceStart + R"("tileWidth":4096.5,"tileHeight":0,"baseFrequencyX":0.1,"baseFrequencyY":0.1,"seed":1})"},
       "filter node 0: the tile is too large"},
      {{kTurbulenceStart + R"("tileWidth":0,"tileHeight":-1,"baseFrequencyX":0.1,"baseFrequencyY":0.1,"seed":1})"},
       "filter node 0: tileHeight is negative"},
      {{kTurbulenceStart + R"("tileWidth":0,"tileHeight":0,"baseFrequencyX":0.1,"baseFrequencyY":0.1})"},
       "filter node 0: seed is not a number"},
      {{R"({"kind":"turbulence","noise":"fractalNoise","octaves":17,"tileWidth":0,"tileHeight":0,"baseFrequencyX":0.1,"baseFrequencyY":0.1,"seed":1})"},
       "filter node 0: octaves is not a whole number from 0 to 16"},
      {{kSource, R"({"kind":"tile","input":0,"source":[0,0,-1,1],"destination":[0,0,1,1]})"},
       "filter node 1: source has a negative size"},
      {{R"({"kind":"image","key":5,"source":[0,0,1,1],"destination":[0,0,1,1]})"}, "filter node 0: key is not a string"},
      {{kSource, R"({"kind":"gamma","input":0,"to":"linear"})"}, "filter node 1: to is not one of its kinds"},
      {{R"({"kind":"source","crop":[0,0,-1,5]})"}, "filter node 0: crop has a negative size"},
      {{R"({"kind":"source","crop":[0,0,5]})"}, "filter node 0: crop is not a list of 4 to 4 numbers"},
      {{R"({"kind":"source","crop":[0,0,0,0]})"}, "parsed"},
  };
  for (const auto& [nodes, expected] : cases) {
    const std::string text = graphOf(nodes);
    // The message shows more of the text than in the test above, because the faulty node often
    // comes after one or more sources.
    EXPECT_EQ(descriptionError(text), expected) << text.substr(0, 160);
  }
}

// The places in modes, params and light are fixed for each kind, and code that reads a node by
// index relies on them. Reordering what the parser stores breaks such readers without a compile
// error, so the expected lists here spell the order out.
TEST(FilterDescription, KindsStoreTheirMembersInOrder) {
  const FilterDescription d = parsedDescription(graphOf({
      R"({"kind":"flood","color":[0.5,0.25,1,0.75]})",
      R"({"kind":"crop","input":0,"crop":[1,2,3,4]})",
      R"({"kind":"crop","input":1,"tileMode":"mirror"})",
      R"({"kind":"dropShadow","input":0,"dx":1,"dy":2,"sigmaX":3,"sigmaY":4,"color":[0,0,1,0.5]})",
      kConvolveStart + R"(,"offsetX":2,"offsetY":1,"tileMode":"repeat","convolveAlpha":true})",
      kConvolveStart + R"(,"offsetX":0,"offsetY":0,"tileMode":"clamp","convolveAlpha":1})",
      kLightingStart + R"("light":{"kind":"spot","location":[1,2,3],"target":[4,5,6],"falloffExponent":7,"cutoffAngle":8}})",
      kTurbulenceStart + R"("tileWidth":4095.2,"tileHeight":0,"baseFrequencyX":0.1,"baseFrequencyY":0.2,"seed":3})",
      R"({"kind":"displacementMap","color":3,"displacement":2,"scale":5,"xChannel":"B","yChannel":"A"})",
      R"({"kind":"merge","inputs":[8,0,8]})",
      R"({"kind":"image","key":"logo","source":[0,0,10,10],"destination":[5,5,20,20]})",
      R"({"kind":"gamma","input":10,"to":"sRGB"})",
  }));
  // This has to stop the test on a mismatch: the lines below index up to node 11, and a text that
  // failed to parse gives an empty list.
  ASSERT_EQ(d.nodes.size(), 12u);
  EXPECT_EQ(d.output, 11u);
  EXPECT_EQ(d.nodes[0].color, (std::array<float, 4>{0.5f, 0.25f, 1, 0.75f}));
  EXPECT_EQ(d.nodes[1].modes, std::vector<std::int32_t>{1});  // decal when absent
  EXPECT_TRUE(d.nodes[1].hasCrop);
  // Kept as written, x, y, width and height. The change to right and bottom edges comes later,
  // when the filter is compiled.
  EXPECT_EQ(d.nodes[1].crop, (std::array<float, 4>{1, 2, 3, 4}));
  // Mirror is stored as 3, next to 1 for decal above and 2 for repeat in the convolve node below.
  EXPECT_EQ(d.nodes[2].modes, std::vector<std::int32_t>{3});
  EXPECT_FALSE(d.nodes[2].hasCrop);
  // In order dx, dy, sigmaX and sigmaY; the colour is kept apart in its own member.
  EXPECT_EQ(d.nodes[3].params, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(d.nodes[3].color[3], 0.5f);
  // In order sizeX 3, sizeY 2, offsetX 2, offsetY 1, the tile mode repeat as 2, and convolveAlpha
  // as 1. The kernel goes to coefficients.
  EXPECT_EQ(d.nodes[4].modes, (std::vector<std::int32_t>{3, 2, 2, 1, 2, 1}));
  EXPECT_EQ(d.nodes[4].coefficients, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.nodes[5].modes[5], 0);  // only the literal true convolves alpha
  // 2 marks the spot light, whose eight numbers are the location, the target, falloffExponent and
  // cutoffAngle. The kind tells a reader how to take the numbers in light.
  EXPECT_EQ(d.nodes[6].lightKind, 2);
  EXPECT_EQ(d.nodes[6].light, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d.nodes[6].params, (std::vector<float>{1, 1, 1}));
  // In order the noise type, the octaves and the two tile sides. The width 4095.2 is rounded up to
  // 4096 and still accepted, while the table above has 4096.5 refused as too large.
  EXPECT_EQ(d.nodes[7].modes, (std::vector<std::int32_t>{1, 2, 4096, 0}));
  EXPECT_EQ(d.nodes[7].params, (std::vector<float>{0.1f, 0.2f, 3}));
  // Turbulence makes its own pixels and reads no other node.
  EXPECT_TRUE(d.nodes[7].inputs.empty());
  // The colour node comes first and the displacement node second, as in the JSON. The compiled
  // filter holds them the other way round.
  EXPECT_EQ(d.nodes[8].inputs, (std::vector<std::uint64_t>{3, 2}));
  // The channels are stored as numbers, x before y: B is 2 and A is 3.
  EXPECT_EQ(d.nodes[8].modes, (std::vector<std::int32_t>{2, 3}));
  // Order and repeats are kept: node 8 is listed twice and stays twice, since a merge draws its
  // inputs one after another.
  EXPECT_EQ(d.nodes[9].inputs, (std::vector<std::uint64_t>{8, 0, 8}));
  EXPECT_EQ(d.nodes[10].key, "logo");
  EXPECT_EQ(d.nodes[10].destination, (std::array<float, 4>{5, 5, 20, 20}));
  EXPECT_EQ(d.nodes[11].modes, std::vector<std::int32_t>{1});
  // A new kind changes this count, so the number has to be raised along with the table of kinds.
  EXPECT_EQ(display::kinds().size(), 21u);
  EXPECT_EQ(display::kinds().at("luminanceToAlpha"), FilterKind::LuminanceToAlpha);
}
