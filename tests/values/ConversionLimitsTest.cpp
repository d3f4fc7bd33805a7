// Engine-value conversion over plain values: the shared table, and what the limits do to reads.
#include <gtest/gtest.h>

#include "PlainValues.h"
#include "ValueCases.h"
#include "binding/BindingError.h"
#include "binding/EngineValues.h"

namespace tavrin::binding::testing {
namespace {

// The rows are shared, so an accessor over plain C++ values is held to the same table of results
// and messages. Results are compared by bits, since NaN is unequal to itself and -0 equals 0.
TEST(PlainConversion, SharedCasesConvertOrFailWithTheirMessage) {
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.name);
    const PlainValue value = c.plain();
    const PlainValueAccessor accessor(value);
    try {
      const elem::js::Value got = toEngineValue(accessor, "value");
      EXPECT_EQ(c.error, "") << "converted although a refusal was expected";
      if (c.expected) {
        EXPECT_TRUE(sameBits(got, *c.expected));
      }
    } catch (const BindingError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The refusal has to come from the length alone. The accessor counts its reads, and zero shows
// that no element was touched on the way.
TEST(PlainConversion, AnArrayPastTheBudgetIsRefusedBeforeAnyElementIsRead) {
  const PlainValue huge = PlainValue::sparse(8388608);
  const PlainValueAccessor accessor(huge);
  EXPECT_THROW(toEngineValue(accessor, "batch"), BindingError);
  EXPECT_EQ(accessor.reads(), 0u);
}

// The declared length is 2^64 - 1 though only two samples exist. getLength caps it at kMaxLength,
// and the budget then refuses it before a copy could run past the two samples.
TEST(PlainConversion, LengthsPastTwoToThe53AreCappedAndRefusedByTheBudget) {
  PlainValue samples = PlainValue::float32({1, 2});
  samples.declaredLength = ~std::uint64_t{0};
  const PlainValueAccessor accessor(samples);
  EXPECT_EQ(accessor.getLength(), kMaxLength);
  try {
    toEngineValue(accessor, "samples");
    ADD_FAILURE() << "converted";
  } catch (const BindingError& e) {
    EXPECT_STREQ(e.what(), "samples takes the value past 67108864 bytes");
  }
}

// The path grows from the caller's name by an index and then a key, giving options[0] and the key
// after a dot. The key's UTF-8 bytes appear in the message as they are.
TEST(PlainConversion, TheRootPathIsTheCallersNameForTheArgument) {
  const PlainValue value = PlainValue::array({PlainValue::object({{"k\xc3\xa9y", PlainValue::other()}})});
  const PlainValueAccessor accessor(value);
  try {
    toEngineValue(accessor, "options");
    ADD_FAILURE() << "converted";
  } catch (const BindingError& e) {
    EXPECT_EQ(e.what(), notTakenMessage("options[0].k\xc3\xa9y"));
  }
}

}  // namespace
}  // namespace tavrin::binding::testing
