/*
 * Checks readNumbers, which copies an engine array into a vector of doubles and returns whether it
 * succeeded, by feeding it small fake values in place of an engine. Two kinds of failure are kept
 * apart: a value refused at the start leaves the output as it was, while a bad element midway
 * leaves the numbers read before it. The length limit is inclusive and comes from the caller.
 */
#include "ops/ReadNumbers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ops/SlotProgram.h"

namespace tavrin {
namespace {

// Just enough of an engine value for the reader: numbers, strings, arrays and typed arrays of floats.
struct FakeValue {
  enum class Kind { Number, String, Array, Float32Array };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::vector<FakeValue> items;  // elements of an array; samples of a typed array, as numbers

  // False for a typed array even though its items are filled, so a reader that skipped this test
  // would wrongly accept one.
  bool isArray() const { return kind == Kind::Array; }
  const std::vector<FakeValue>& getArray() const { return items; }
  bool isNumber() const { return kind == Kind::Number; }
  double getNumber() const { return number; }
};

FakeValue number(double x) { return {FakeValue::Kind::Number, x, {}}; }
FakeValue text() { return {FakeValue::Kind::String, 0.0, {}}; }
FakeValue array(std::vector<FakeValue> items) { return {FakeValue::Kind::Array, 0.0, std::move(items)}; }
FakeValue float32Array() { return {FakeValue::Kind::Float32Array, 0.0, {number(0), number(5)}}; }

// Element i holds i, so a copied array also shows that its order was kept.
FakeValue numbers(std::size_t count) {
  std::vector<FakeValue> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(number(static_cast<double>(i)));
  return array(std::move(items));
}

TEST(ReadNumbers, CopiesAnArrayOfNumbersInOrder) {
  // Longer than the input, so an element left over from before would show.
  std::vector<double> out = {9, 9, 9, 9};
  EXPECT_TRUE(readNumbers(array({number(1.5), number(-2.0), number(0.0)}), out, kSlotProgramMaxNumbers));
  EXPECT_EQ(out, (std::vector<double>{1.5, -2.0, 0.0}));

  EXPECT_TRUE(readNumbers(numbers(512), out, 512));
  EXPECT_EQ(out.size(), 512u);
  EXPECT_EQ(out[511], 511.0);

  // An empty array is a success and must still clear the 512 numbers from the call above.
  EXPECT_TRUE(readNumbers(array({}), out, 512));
  EXPECT_TRUE(out.empty());
}

TEST(ReadNumbers, StopsAtTheFirstElementThatIsNotANumber) {
  std::vector<double> out;
  EXPECT_FALSE(readNumbers(array({number(1.0), text(), number(2.0)}), out, 512));
  EXPECT_EQ(out, std::vector<double>{1.0});

  // A nested array is not flattened, and the 1.0 left by the previous call must be gone.
  EXPECT_FALSE(readNumbers(array({numbers(2)}), out, 512));
  EXPECT_TRUE(out.empty());
}

TEST(ReadNumbers, RefusesOtherValuesAndLongArraysWithoutTouchingOut) {
  const std::vector<double> before = {4, 5};
  const FakeValue refused[] = {
      numbers(513),
      number(3.0),
      text(),
      float32Array(),
  };
  for (const FakeValue& value : refused) {
    std::vector<double> out = before;
    EXPECT_FALSE(readNumbers(value, out, 512));
    EXPECT_EQ(out, before);
  }
  // Three numbers against a limit of 2 show that the argument decides, not a built-in 512.
  std::vector<double> out = before;
  EXPECT_FALSE(readNumbers(numbers(3), out, 2));
  EXPECT_EQ(out, before);
}

// A value that gives its number by conversion rather than by getNumber().
struct ConvertingValue {
  bool array = false;
  double number = 0.0;
  std::vector<ConvertingValue> items;

  bool isArray() const { return array; }
  const std::vector<ConvertingValue>& getArray() const { return items; }
  bool isNumber() const { return !array; }
  // Being explicit, this needs a cast. With no getNumber() in the type, the reader must choose its
  // way of reading at compile time.
  explicit operator double() const { return number; }
};

TEST(ReadNumbers, TakesNumbersByConversionWhenThereIsNoGetter) {
  const ConvertingValue value{true, 0.0, {{false, 2.5, {}}, {false, -1.0, {}}}};
  std::vector<double> out;
  EXPECT_TRUE(readNumbers(value, out, 2));
  EXPECT_EQ(out, (std::vector<double>{2.5, -1.0}));
}

}  // namespace
}  // namespace tavrin
