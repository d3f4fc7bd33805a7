// What the player's scan of a WGSL source counts before the compiler sees it: the functions and the calls in
// their bodies, whatever the order of declaration, the comments and the spacing; a module within the bounds
// passes whatever its shape, one past them is named with its reason.
#include <gtest/gtest.h>

#include <string>

#include "webgpu/WgslBounds.h"

namespace wgpu {
namespace {

// n functions, each calling the one before `calls` times, declared last first when `reversed`.
std::string calling(int n, int calls, bool reversed = false) {
  std::string code;
  for (int i = 0; i < n; ++i) {
    std::string fn = "fn f" + std::to_string(i) + "(x: i32) -> i32 { return x";
    for (int c = 0; i > 0 && c < calls; ++c) fn += " + f" + std::to_string(i - 1) + " (x)";
    fn += "; }\n";
    code = reversed ? fn + code : code + fn;
  }
  return code;
}

struct Row {
  const char* name;
  std::string source;
  const char* refusal;  // a part of the reason, or null where the module passes
};

TEST(WgslBounds, ModulesAreRefusedByTheirInlinedSizeCallDepthAndSourceSizeWhateverTheirShape) {
  const WgslBounds small{.sourceBytes = 4096, .inlinedTokens = 1000, .callDepth = 16};
  const Row rows[] = {
      {"doubling within", calling(5, 2), nullptr},
      {"doubling past", calling(10, 2), "function 'f"},
      {"doubling past, callees declared after their callers", calling(10, 2, true), "inlined comes to more than 1,000"},
      {"chain within", calling(16, 1), nullptr},
      {"chain past", calling(17, 1), "its calls nest more than 16 deep (from 'f16')"},
      {"source past", std::string(4097, ' '), "its source of 4,097 bytes is more than 4,096"},
      // Calls that are not calls: in comments (block ones nest; `a` is large enough that any of them counted
      // would pass the bound), to builtins and constructors.
      {"calls in comments",
       "fn a() {" + std::string(60 * 5, ';') +
           "}\nfn b() { // a() a() a() a()\n /* a() /* a() */ a() a() a() */ a(); }\n",
       nullptr},
      {"builtins and constructors", "fn f(p: vec2f) -> f32 { return dot(vec2f(1.0), p) + sin(p.x); }", nullptr},
      // Recursion is the compiler's to refuse: the scan ends.
      {"recursion", "fn a() { b(); }\nfn b() { a(); }\nfn c() { c(); }", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> refused = wgslPastBounds(row.source, small);
    if (!row.refusal) {
      EXPECT_FALSE(refused) << *refused;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("the shader module is refused: ")) << *refused;
    EXPECT_NE(refused->find(row.refusal), std::string::npos) << *refused;
  }
}

TEST(WgslBounds, ARefusedModulesErrorIsHeardAsItsReasonAndOtherErrorsAsDawnWroteThem) {
  const std::string reason = "the shader module is refused: its calls nest more than 256 deep (from 'f256')";
  const std::string quoted = "Error while parsing WGSL: :1:17 error: unresolved value\n" + refusedModuleSource(reason) +
                             "\n                ^^^^\n\n - While validating [ShaderModuleDescriptor \"chain\"]";
  EXPECT_EQ(programErrorMessage(quoted), reason);
  EXPECT_EQ(programErrorMessage("Error: " + refusedModuleSource(reason)), reason) << "the line last in the message";
  const std::string other = "Error while parsing WGSL: :3:1 error: expected ';'\nfn f() {}";
  EXPECT_EQ(programErrorMessage(other), other);
}

}  // namespace
}  // namespace wgpu
