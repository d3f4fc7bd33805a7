// The shared tables of cases, read through a real JavaScript runtime: the JSI accessor must answer
// what the plain one answers.
#include <gtest/gtest.h>

#include "ResourceCases.h"
#include "ValueCases.h"
#include "ValuesRuntime.h"

namespace tavrin::binding::testing {
namespace {

TEST(JsiSharedCases, ValuesConvertOrFailLikeThePlainOnes) {
  ValuesRuntime js;
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.name);
    const Outcome got = js.convert(c.js);
    EXPECT_EQ(got.error, c.error);
    if (c.expected && got.value) {
      EXPECT_TRUE(sameBits(*got.value, *c.expected));
    }
  }
}

TEST(JsiSharedCases, ResourcesAnswerLikeThePlainOnes) {
  ValuesRuntime js;
  for (const ResourceCase& c : resourceCases()) {
    SCOPED_TRACE(c.name);
    const jsi::Value name = js.eval("(" + c.jsName + ")");
    const jsi::Value buffer = js.eval("(" + c.jsBuffer + ")");
    const JsiTypes types(js.runtime());
    const ResourceInput got = validateResource(JsiValueAccessor(types, name), JsiValueAccessor(types, buffer));
    EXPECT_EQ(resourceMismatch(c, got), "");
  }
}

}  // namespace
}  // namespace tavrin::binding::testing
