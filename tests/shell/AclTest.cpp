/*
 * Checks label patterns and the authority that lets a caller run a command or answers why not. The
 * pattern rows run through one parameterized test; the authority tests build on the small set of
 * tables from tables(), which one of them damages to see it refused.
 */
#include <gtest/gtest.h>

#include "webview/Acl.h"

namespace tavrin::webview {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

class Glob : public testing::TestWithParam<GlobCase> {};

TEST_P(Glob, Matches) { EXPECT_EQ(globMatch(GetParam().pattern, GetParam().text), GetParam().match); }

// A star may stand for nothing, a question mark takes exactly one character: in "ma?n" against
// "man" it uses up the n and leaves none for the pattern's last letter. The final row has no match
// but very many ways to share the a's among the stars, so a matcher that tried them all would hang
// here.
INSTANTIATE_TEST_SUITE_P(Labels, Glob,
                         testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                                         GlobCase{"main", "main2", false}, GlobCase{"main", "mai", false},
                                         GlobCase{"main", "", false}, GlobCase{"*", "", true},
                                         GlobCase{"*", "anything", true}, GlobCase{"m*n", "main", true},
                                         GlobCase{"m*n", "mainx", false}, GlobCase{"ma?n", "main", true},
                                         GlobCase{"ma?n", "man", false}, GlobCase{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaac", false}));

// "closed" is known but granted to nobody, which sets "not allowed" apart from the "not found" of
// a name in no table.
ResolvedAcl tables() {
  ResolvedAcl acl;
  acl.allowed["open"] = {CommandGrant{ExecutionContext::Local, {"main"}, {}, {}}};
  acl.allowed["both"] = {CommandGrant{ExecutionContext::Local, {"*"}, {}, {}}};
  acl.denied["both"] = {CommandGrant{ExecutionContext::Local, {"main"}, {}, {}}};
  acl.knownCommands = {"open", "both", "closed"};
  return acl;
}

TEST(Authority, DenyWinsOverAllow) {
  Authority authority(tables());
  Caller main{"main", "main", ExecutionContext::Local};
  Caller other{"other", "other", ExecutionContext::Local};
  EXPECT_EQ(authority.check("open", main), std::nullopt);
  // The allow pattern "*" covers main too, so only the deny entry can cause this refusal.
  EXPECT_EQ(authority.check("both", main), "Command both not allowed by ACL");
  EXPECT_EQ(authority.check("both", other), std::nullopt);
  EXPECT_EQ(authority.check("closed", main), "Command closed not allowed by ACL");
  EXPECT_EQ(authority.check("absent", main), "Command absent not found");
  // The labels fit the grant; the remote context alone makes the difference.
  EXPECT_EQ(authority.check("open", Caller{"main", "main", ExecutionContext::Remote}), "Command open not allowed by ACL");
}

TEST(Authority, RefusesTablesWithEmptyPatterns) {
  auto acl = tables();
  acl.allowed["open"][0].windows = {""};
  EXPECT_THROW(Authority{acl}, std::invalid_argument);
}

}  // namespace
}  // namespace tavrin::webview
