// Shared-resource validation over plain values: the shared table, and the reads it makes.
#include <gtest/gtest.h>

#include "PlainValues.h"
#include "ResourceCases.h"
#include "binding/BindingError.h"
#include "binding/SharedResource.h"

namespace tavrin::binding::testing {
namespace {

TEST(PlainResource, SharedCasesAnswerTheirMessageAndShape) {
  for (const ResourceCase& c : resourceCases()) {
    SCOPED_TRACE(c.name);
    // An accessor keeps only a reference to its value, so both values are named locals that
    // outlive the call.
    const PlainValue name = c.plainName();
    const PlainValue buffer = c.plainBuffer();
    const ResourceInput got = validateResource(PlainValueAccessor(name), PlainValueAccessor(buffer));
    EXPECT_EQ(resourceMismatch(c, got), "");
  }
}

TEST(PlainResource, TooManyChannelsAreRefusedBeforeAnyElementIsRead) {
  const PlainValue name = PlainValue::str("wave");
  // One more than the limit of 33554432. The holes are not stored, so the length costs no memory
  // here.
  const PlainValue buffer = PlainValue::sparse(33554433);
  const PlainValueAccessor accessor(buffer);
  EXPECT_FALSE(validateResource(PlainValueAccessor(name), accessor).ok);
  // The count rises on element and property reads only. Zero therefore means the refusal came from
  // the kind and the length alone.
  EXPECT_EQ(accessor.reads(), 0u);
}

TEST(PlainResource, AViewShorterThanItsLengthThrowsInsteadOfReadingPastIt) {
  const PlainValue name = PlainValue::str("wave");
  PlainValue buffer = PlainValue::float32({1, 2});
  // getLength now answers 4 while two floats are held. A copy of 4 passes the length check, then
  // fails because 4 > 2.
  buffer.declaredLength = 4;
  try {
    validateResource(PlainValueAccessor(name), PlainValueAccessor(buffer));
    ADD_FAILURE() << "accepted";
  } catch (const BindingError& e) {
    EXPECT_STREQ(e.what(), "a typed array's view reaches past its buffer");
  }
}

}  // namespace
}  // namespace tavrin::binding::testing
