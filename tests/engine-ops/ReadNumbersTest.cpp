#include "ops/ReadNumbers.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ops/SlotProgram.h"

namespace tavrin {
namespace {

// Just enough of an engine value for the reader: numbers, strings, arrays and typed arrays of floats.
struct FakeValue {
  struct Float32Array {
    std::vector<float> samples;
  };
  std::variant<double, std::string, std::vector<FakeValue>, Float32Array> held;

  bool isArray() const { return std::holds_alternative<std::vector<FakeValue>>(held); }
  const std::vector<FakeValue>& getArray() const { return std::get<std::vector<FakeValue>>(held); }
  bool isNumber() const { return std::holds_alternative<double>(held); }
  double getNumber() const { return std::get<double>(held); }
};

FakeValue numbers(std::size_t count) {
  std::vector<FakeValue> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back({static_cast<double>(i)});
  return {items};
}

TEST(ReadNumbers, CopiesAnArrayOfNumbersInOrder) {
  std::vector<double> out = {9, 9, 9, 9};
  EXPECT_TRUE(readNumbers(FakeValue{std::vector<FakeValue>{{1.5}, {-2.0}, {0.0}}}, out, kSlotProgramMaxNumbers));
  EXPECT_EQ(out, (std::vector<double>{1.5, -2.0, 0.0}));

  EXPECT_TRUE(readNumbers(numbers(512), out, 512));
  EXPECT_EQ(out.size(), 512u);
  EXPECT_EQ(out[511], 511.0);

  EXPECT_TRUE(readNumbers(FakeValue{std::vector<FakeValue>{}}, out, 512));
  EXPECT_TRUE(out.empty());
}

TEST(ReadNumbers, StopsAtTheFirstElementThatIsNotANumber) {
  std::vector<double> out;
  EXPECT_FALSE(readNumbers(FakeValue{std::vector<FakeValue>{{1.0}, {std::string("x")}, {2.0}}}, out, 512));
  EXPECT_EQ(out, std::vector<double>{1.0});

  EXPECT_FALSE(readNumbers(FakeValue{std::vector<FakeValue>{{numbers(2)}}}, out, 512));
  EXPECT_TRUE(out.empty());
}

TEST(ReadNumbers, RefusesOtherValuesAndLongArraysWithoutTouchingOut) {
  const std::vector<double> before = {4, 5};
  const FakeValue refused[] = {
      numbers(513),
      FakeValue{3.0},
      FakeValue{std::string("0,1")},
      FakeValue{FakeValue::Float32Array{{0.0f, 5.0f}}},
  };
  for (const FakeValue& value : refused) {
    std::vector<double> out = before;
    EXPECT_FALSE(readNumbers(value, out, 512));
    EXPECT_EQ(out, before);
  }
  std::vector<double> out = before;
  EXPECT_FALSE(readNumbers(numbers(3), out, 2));
  EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace tavrin
