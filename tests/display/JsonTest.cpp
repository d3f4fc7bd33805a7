/*
 * Runs the JSON parser over small texts and compares the error message, the decoded value or the
 * whole tree with what is expected. Small helpers wrap the parser: one turns a result into its
 * message, two unwrap a number or a string, and the tables in the tests feed them. The last test
 * needs no table: a seeded generator writes valid texts, nlohmann-json reads the same texts, and a
 * recursive comparison walks both trees together. The generator keeps to what both parsers accept,
 * so the rules on which ours is more lenient are pinned by the tables alone.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>

#include "display/Json.h"

namespace json = tavrin::player::display::json;

namespace {

// One text that must be refused, with the full message expected. The number at the end of a
// message is a zero-based byte offset into the text.
struct JsonFailureCase {
  const char* name;
  std::string text;
  std::string message;
};

// Gives 2 × depth characters. The bracket that opens container n stands at offset n - 1, which is
// where the depth errors point.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error starts as "untouched", so a parse that fails without writing a message shows up as
// that word and not as an empty string.
std::string parseError(const std::string& text) {
  std::string error = "untouched";
  const auto node = json::parse(text, error);
  return node ? "parsed" : error;
}

// Falls back to -12345 both when the text does not parse and when the root is no number, so no
// case may expect that value. The failed expectation inside names the text.
double parsedNumber(const std::string& text) {
  std::string error;
  const auto node = json::parse(text, error);
  EXPECT_TRUE(node) << text << ": " << error;
  return node ? json::asNumber(&*node).value_or(-12345) : -12345;
}

// The string is returned by value because the pointer from asString leads into the node, which
// ends with this function.
std::string parsedString(const std::string& text) {
  std::string error;
  const auto node = json::parse(text, error);
  EXPECT_TRUE(node) << text << ": " << error;
  const std::string* s = node ? json::asString(&*node) : nullptr;
  return s ? *s : "<not a string>";
}

}  // namespace

TEST(DescriptionJson, EveryFailureNamesItsRuleAndOffset) {
  // A number is taken as a whole run before it is converted: "1-2" and "1.2.3" therefore fail at
  // 0, where the run starts, while "0x10" ends its run at the x and leaves trailing characters at
  // 1. A text that ends too early is reported at its length. In the object case of 65 levels the
  // object is the first level and the arrays start at offset 5, so the 64th bracket, at 5 + 63 =
  // 68, is the one too many. A bad or short escape is reported at its first hex digit, not at the
  // backslash.
  const JsonFailureCase cases[] = {
      {"empty text", "", "unexpected end at 0"},
      {"blanks only", "   ", "unexpected end at 3"},
      {"lone opening brace", "{", "expected a key at 1"},
      {"lone opening bracket", "[", "unexpected end at 1"},
      {"trailing comma in array", "[1,]", "bad value at 3"},
      {"trailing comma in object", "{\"a\":1,}", "expected a key at 7"},
      {"numbers without comma", "[1 2]", "expected ']' at 3"},
      {"object ends after member", "{\"a\":1", "expected '}' at 6"},
      {"array ends after element", "[1", "expected ']' at 2"},
      {"key without colon", "{\"a\" 1}", "expected ':' at 5"},
      {"key without colon at end", "{\"a\"", "expected ':' at 4"},
      {"key not a string", "{a:1}", "expected a key at 1"},
      {"65 nested arrays", nestedArrays(65), "nested too deeply at 64"},
      {"65 nested objects and arrays", "{\"k\":" + nestedArrays(64) + "}", "nested too deeply at 68"},
      {"two root numbers", "1 2", "trailing characters at 2"},
      {"tru", "tru", "bad value at 0"},
      {"nul", "nul", "bad value at 0"},
      {"fals", "fals", "bad value at 0"},
      {"truex at root", "truex", "trailing characters at 4"},
      {"truex in array", "[truex]", "expected ']' at 5"},
      {"overflow", "1e999", "bad value at 0"},
      {"negative overflow", "[-1e999]", "bad value at 1"},
      {"lone minus", "-", "bad value at 0"},
      {"exponent without digits", "1e", "bad value at 0"},
      {"minus inside number", "1-2", "bad value at 0"},
      {"two decimal points", "1.2.3", "bad value at 0"},
      {"NaN", "NaN", "bad value at 0"},
      {"Infinity", "Infinity", "bad value at 0"},
      {"hexadecimal", "0x10", "trailing characters at 1"},
      {"stray character", "[1,@]", "bad value at 3"},
      {"unterminated string", "\"abc", "unterminated string at 4"},
      {"backslash at end", "\"ab\\", "unterminated string at 4"},
      {"short escape", "\"\\u12\"", "short escape at 3"},
      {"bad escape", "\"\\u12G4\"", "bad escape at 3"},
      {"bad escape in second of pair", "\"\\uD800\\u12G4\"", "bad escape at 9"},
      {"first failure stands", "[1 2, @, \"", "expected ']' at 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.name;
}

// The accepted side of the depth limit; the failure table holds 65 levels. The loop goes down 63
// times from the root, which leaves inner at the 64th array, the empty one.
TEST(DescriptionJson, SixtyFourNestedContainersParse) {
  std::string error;
  const auto node = json::parse(nestedArrays(64), error);
  ASSERT_TRUE(node) << error;
  const json::Node* inner = &*node;
  for (int depth = 1; depth < 64; ++depth) {
    const json::Array* array = json::asArray(inner);
    ASSERT_TRUE(array && array->size() == 1) << depth;
    inner = &(*array)[0];
  }
  EXPECT_TRUE(json::asArray(inner) && json::asArray(inner)->empty());
  // Depth is counted, not remembered: many closed containers side by side stay at depth 1.
  std::string wide = "[";
  // Each element is 63 deep inside the outer array, so it just reaches the limit of 64. A counter
  // that was not lowered when an array closes would fail on the second element.
  for (int i = 0; i < 200; ++i) wide += (i ? "," : "") + nestedArrays(63);
  EXPECT_EQ(parseError(wide + "]"), "parsed");
}

// Forms that strict JSON forbids, such as "+1", ".5", "5." and "007", are accepted here. Overflow
// is an error in the failure table, but underflow is not: "1e-400" reads as 0, and the smallest
// subnormal keeps its value.
TEST(DescriptionJson, NumbersFollowTheRunRules) {
  const std::pair<const char*, double> cases[] = {
      {"-0", -0.0}, {"+1", 1}, {".5", 0.5}, {"5.", 5}, {"1E3", 1000}, {"1e-3", 0.001},
      {"007", 7},   {"  2.5  ", 2.5}, {"1e-400", 0}, {"-4.9e-324", -4.9e-324},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsedNumber(text), expected) << text;
  // The table cannot see the sign, since -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(parsedNumber("-0")));
}

TEST(DescriptionJson, NumbersIgnoreTheProcessLocale) {
  // A locale whose decimal point is a comma, compiled for the test.
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-locale-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
  const char* oldPath = std::getenv("LOCPATH");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = oldPath ? oldPath : "";
  setenv("LOCPATH", dir.c_str(), 1);
  // With a null argument setlocale only reports the current locale. The result is copied because a
  // later call may overwrite that string.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (german) {
    // A control: under a decimal comma strtod stops at the point and gives 1. Without it, the
    // checks below could pass although the locale was still the old one. These are EXPECTs and not
    // ASSERTs so that a failure still reaches the restoring lines below.
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.0) << "the locale did not take effect";
    EXPECT_EQ(parsedNumber("1.5"), 1.5);
    EXPECT_EQ(parseError("1,5"), "trailing characters at 1");
  }
  // Locale and environment belong to the whole process, so both are put back before the skip
  // below, which returns from the test.
  std::setlocale(LC_NUMERIC, previous.c_str());
  if (oldPath) setenv("LOCPATH", saved.c_str(), 1); else unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  if (!german) GTEST_SKIP() << "the compiled locale could not be loaded";
}

TEST(DescriptionJson, StringsDecodeEscapesAndSurrogates) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("\uDC00")", "\xEF\xBF\xBD"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\uD800")", "\xEF\xBF\xBD"},
      {R"("\uD800x")", "\xEF\xBF\xBDx"},
      {R"("\uD800\uD800\uDC00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uD800\n")", "\xEF\xBF\xBD\n"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\q\/\\\"")", "q/\\\""},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"\"a\tb\"", "a\tb"},
      {"\"\xFF\xFE\"", "\xFF\xFE"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsedString(text), expected) << text;
  // The length is given because the constructor from a plain literal would stop at the zero byte.
  EXPECT_EQ(parsedString(R"("a\u0000b")"), std::string("a\0b", 3));
}

// The later "a" replaces the earlier one. Keys are ordered by their decoded bytes: B is 0x42, a is
// 0x61, b is 0x62, and é starts with 0xC3.
TEST(DescriptionJson, ObjectsKeepOneMemberPerKeyInByteOrder) {
  std::string error;
  const auto node = json::parse(R"({"b":1,"a":1,"a":2,"B":3,"\u00e9":4})", error);
  ASSERT_TRUE(node) << error;
  const json::Object* object = json::asObject(*node);
  ASSERT_TRUE(object);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(json::asNumber(json::field(*object, "a")), 2.0);
}

TEST(DescriptionJson, RootsOfEveryKindAndLiteralsFollowedDirectly) {
  std::string error;
  // Gives the kind as its number, or -1 when the text does not parse. The expectations below thus
  // also fix the order of the kinds, from null at 0 to object at 5.
  auto kind = [&](const char* text) {
    const auto node = json::parse(text, error);
    return node ? static_cast<int>(node->kind()) : -1;
  };
  EXPECT_EQ(kind("null"), 0);
  EXPECT_EQ(kind(" true "), 1);
  EXPECT_EQ(kind("false"), 1);
  EXPECT_EQ(kind("3"), 2);
  EXPECT_EQ(kind("\"s\""), 3);
  EXPECT_EQ(kind("[true,false,null]"), 4);
  EXPECT_EQ(kind("{}"), 5);
  const auto array = json::parse("[true,null]", error);
  ASSERT_TRUE(array);
  EXPECT_EQ(json::asBool(&(*json::asArray(&*array))[0]), true);
}

TEST(DescriptionJson, CopiesShareTheirSubtrees) {
  std::string error;
  std::optional<json::Node> root = json::parse(R"({"list":[1,2,3]})", error);
  ASSERT_TRUE(root);
  // Copied out of the tree while the root is still alive; resetting the root then leaves this copy
  // as the holder of the array.
  const json::Node list = *json::field(*json::asObject(*root), "list");
  const json::Array* before = json::asArray(&list);
  root.reset();
  // The copy keeps the array alive and points at the same storage.
  const json::Array* after = json::asArray(&list);
  // Only the address of before is compared, never what it points to. A deep copy made on the way
  // would show as a different address.
  EXPECT_EQ(before, after);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(json::asNumber(&(*after)[2]), 3.0);
}

// A missing member is a null pointer and the pointer accessors answer null with nothing, so a
// lookup can be passed straight to them without a check. asObject takes a reference, so its
// argument must exist.
TEST(DescriptionJson, AccessorsAnswerNothingForTheWrongKind) {
  std::string error;
  const auto root = json::parse(R"({"s":"x","n":1,"b":true,"a":[],"o":{}})", error);
  ASSERT_TRUE(root);
  const json::Object& object = *json::asObject(*root);
  EXPECT_EQ(json::field(object, "absent"), nullptr);
  EXPECT_FALSE(json::asNumber(json::field(object, "s")));
  EXPECT_FALSE(json::asBool(json::field(object, "n")));
  EXPECT_EQ(json::asString(json::field(object, "n")), nullptr);
  EXPECT_EQ(json::asArray(json::field(object, "o")), nullptr);
  EXPECT_EQ(json::asObject(*json::field(object, "a")), nullptr);
  EXPECT_NE(json::asObject(*json::field(object, "o")), nullptr);
  EXPECT_FALSE(json::asNumber(nullptr));
  EXPECT_FALSE(json::asBool(nullptr));
  EXPECT_EQ(json::asString(nullptr), nullptr);
  EXPECT_EQ(json::asArray(nullptr), nullptr);
}

// The 9s mark a colour left untouched: anything but an array of exactly four elements changes
// nothing. Within four elements, one that is no number becomes 0, and 1e300, too large for a
// float, becomes infinity.
TEST(DescriptionJson, ReadColorWritesOnlyFourElementArrays) {
  const std::array<float, 4> start{9, 9, 9, 9};
  const std::pair<const char*, std::array<float, 4>> cases[] = {
      {"[1, 2, 3]", start},
      {"[1, 2, 3, 4, 5]", start},
      {"\"red\"", start},
      {"[1, \"x\", 0.5, 2]", {1, 0, 0.5f, 2}},
      {"[-1, null, [], 1e300]", {-1, 0, 0, std::numeric_limits<float>::infinity()}},
  };
  for (const auto& [text, expected] : cases) {
    std::string error;
    const auto node = json::parse(text, error);
    ASSERT_TRUE(node) << text;
    std::array<float, 4> color = start;
    json::readColor(&*node, color);
    EXPECT_EQ(color, expected) << text;
  }
  std::array<float, 4> color = start;
  json::readColor(nullptr, color);
  EXPECT_EQ(color, start);
}

// The peer: nlohmann-json reads the same texts to the same trees.
namespace {

// Writes random texts that are valid for both parsers. The fixed seed repeats the run, but how a
// distribution maps the generator's numbers is left to the standard library, so another library
// may produce other texts.
class JsonTextMaker {
 public:
  explicit JsonTextMaker(unsigned seed) : random_(seed) {}

  std::string value(int depth) {
    // From depth 6 on only the four scalar kinds are drawn, which ends the recursion. At most six
    // containers are nested, far below the parser's limit of 64.
    const int kind = depth >= 6 ? pick(4) : pick(6);
    switch (kind) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return number();
      case 3: return string();
      case 4: {
        std::string out = "[" + blanks();
        const int count = pick(5);
        for (int i = 0; i < count; ++i) out += (i ? "," + blanks() : "") + value(depth + 1) + blanks();
        return out + "]";
      }
      default: {
        std::string out = "{" + blanks();
        const int count = pick(5);
        for (int i = 0; i < count; ++i)
          out += (i ? "," : "") + blanks() + key() + blanks() + ":" + blanks() + value(depth + 1) + blanks();
        return out + "}";
      }
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string blanks() {
    static const char* const kinds[] = {"", "", " ", "\n", "\t", "\r\n  "};
    return kinds[pick(6)];
  }
  std::string number() {
    std::string out = pick(3) == 0 ? "-" : "";
    // Never writes a leading zero before other digits, because nlohmann-json refuses "007" while
    // our parser takes it.
    out += pick(4) == 0 ? "0" : std::to_string(1 + pick(100000));
    if (pick(2)) out += "." + std::to_string(pick(1000000));
    // The exponent stays at 299 or less, so the largest number is about 100000e299 = 1e304, still
    // finite in a double. An overflow would be refused.
    if (pick(3) == 0) out += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "+") + std::to_string(pick(300));
    return out;
  }
  // Duplicate keys come often from this small set.
  std::string key() {
    static const char* const keys[] = {"\"a\"", "\"b\"", "\"kind\"", "\"\\u00e9\"", "\"a b\"", "\"\""};
    // Two times in three a key comes from the set; otherwise it is a random string, which may also
    // be empty or spell é as raw bytes instead of an escape.
    return pick(3) ? keys[pick(6)] : string();
  }
  std::string string() {
    // Each piece is a complete escape, a surrogate pair or a whole UTF-8 character, so any
    // sequence of them is valid. Lone surrogates, unknown escapes and raw control characters are
    // left out because the peer refuses them. The 16 in the draw below must match the number of
    // pieces.
    static const char* const pieces[] = {"a",      "Z",       " ",       "\\n",           "\\\"",    "\\\\",
                                         "\\/",    "\\t",     "\\u0041", "\\uD83D\\uDE00", "\xC3\xA9", "\xE2\x82\xAC",
                                         "\\u00ff", "\\b\\f", "\\r",     "\xF0\x9F\x8E\xB5"};
    std::string out = "\"";
    const int count = pick(8);
    for (int i = 0; i < count; ++i) out += pieces[pick(16)];
    return out + "\"";
  }
  std::mt19937 random_;
};

// Walks by the peer's type, with a path in each message. An ASSERT here leaves only the current
// call, so the callers go on and the test must ask for failures itself.
void expectSameTree(const json::Node& ours, const nlohmann::json& peer, const std::string& where) {
  switch (peer.type()) {
    case nlohmann::json::value_t::null: EXPECT_EQ(ours.kind(), json::Node::Null) << where; break;
    case nlohmann::json::value_t::boolean: EXPECT_EQ(json::asBool(&ours), peer.get<bool>()) << where; break;
    // The peer keeps integers and floats apart while ours has one number kind, so all three are
    // compared as doubles. A "-0" compares equal whichever sign of zero each side keeps.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      EXPECT_EQ(json::asNumber(&ours), peer.get<double>()) << where;
      break;
    case nlohmann::json::value_t::string: {
      const std::string* s = json::asString(&ours);
      ASSERT_TRUE(s) << where;
      EXPECT_EQ(*s, peer.get<std::string>()) << where;
      break;
    }
    case nlohmann::json::value_t::array: {
      const json::Array* array = json::asArray(&ours);
      ASSERT_TRUE(array) << where;
      ASSERT_EQ(array->size(), peer.size()) << where;
      for (std::size_t i = 0; i < array->size(); ++i) expectSameTree((*array)[i], peer[i], where + "/" + std::to_string(i));
      break;
    }
    case nlohmann::json::value_t::object: {
      const json::Object* object = json::asObject(ours);
      ASSERT_TRUE(object) << where;
      // With equal sizes, finding each of the peer's keys in ours proves that the key sets are the
      // same; without this check extra members on our side would go unnoticed.
      ASSERT_EQ(object->size(), peer.size()) << where;
      for (const auto& [key, value] : peer.items()) {
        const json::Node* member = json::field(*object, key);
        ASSERT_TRUE(member) << where << " lacks " << key;
        expectSameTree(*member, value, where + "/" + key);
      }
      break;
    }
    default: ADD_FAILURE() << where << ": unexpected peer kind";
  }
}

}  // namespace

TEST(DescriptionJson, GeneratedTextsReadLikeNlohmannJson) {
  JsonTextMaker maker(20261217);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = maker.value(0);
    std::string error;
    const auto ours = json::parse(text, error);
    ASSERT_TRUE(ours) << text << ": " << error;
    // nlohmann keeps the last of duplicate keys, as we do.
    const nlohmann::json peer = nlohmann::json::parse(text);
    expectSameTree(*ours, peer, "text " + std::to_string(i) + " " + text);
    // Stops at the first text that differs, since a failure inside the comparison does not end
    // this loop.
    if (HasFailure()) break;
  }
}
