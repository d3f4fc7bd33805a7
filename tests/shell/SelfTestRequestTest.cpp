/*
 * Checks, as one table, how a self-test request is formed from two environment values and the
 * command-line arguments. Each RequestCase carries the inputs and the expected request, and a
 * single parameterised test hands them to request_from and compares the result. The environment
 * values are passed as plain strings, so the process's own environment is left as it is.
 */
#include <gtest/gtest.h>

#include "self_test/request.h"

namespace tavrin::shell_test {
namespace {

using shell::self_test::Request;
using shell::self_test::request_from;

// A null value stands for a variable that is not set. Null and empty report values both leave the
// choice to the command line. An empty expected means that no self-test was asked for.
struct RequestCase {
  const char* reportEnv;
  const char* updateEnv;
  std::vector<std::string> arguments;
  std::optional<Request> expected;
};

class SelfTestRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(SelfTestRequest, FormsFromTheEnvironmentFirstThenTheCommandLine) {
  const auto& c = GetParam();
  auto request = request_from(c.reportEnv, c.updateEnv, c.arguments);
  // Asserted rather than expected, so that a mismatch stops here and the lines below do not read
  // an empty optional.
  ASSERT_EQ(request.has_value(), c.expected.has_value());
  if (request) {
    EXPECT_EQ(request->report, c.expected->report);
    EXPECT_EQ(request->update, c.expected->update);
  }
}

// The rows fix these rules: the update value counts only as exactly "1", so "01" gives false, and
// only beside a report path from the environment. On the command line the two arguments may come
// in either order, and the later of two paths wins, so 1.json then 2.json gives 2.json. An update
// argument without a path gives no request. An empty path gives none either, even after a good
// one, and neither does a path with the byte 0xff, which is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfTestRequest,
    testing::Values(RequestCase{nullptr, nullptr, {}, std::nullopt},
                    RequestCase{"", "1", {}, std::nullopt},
                    RequestCase{"/tmp/r.json", nullptr, {}, Request{"/tmp/r.json", false}},
                    RequestCase{"/tmp/r.json", "1", {}, Request{"/tmp/r.json", true}},
                    RequestCase{"/tmp/r.json", "01", {}, Request{"/tmp/r.json", false}},
                    // The environment wins over the command line, update argument included.
                    RequestCase{"/tmp/env.json", nullptr,
                                {"--tavrin-desktop-self-test=/tmp/arg.json", "--tavrin-desktop-self-test-update"},
                                Request{"/tmp/env.json", false}},
                    RequestCase{nullptr, "1", {"--tavrin-desktop-self-test=/tmp/arg.json"},
                                Request{"/tmp/arg.json", false}},
                    RequestCase{"", nullptr,
                                {"--tavrin-desktop-self-test-update", "--tavrin-desktop-self-test=/tmp/a b.json"},
                                Request{"/tmp/a b.json", true}},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test-update"}, std::nullopt},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test"}, std::nullopt},
                    // Anything besides the self-test's own arguments means no self-test at all.
                    RequestCase{nullptr, nullptr,
                                {"--tavrin-desktop-self-test=/tmp/a.json", "--tavrin-desktop-self-test-updates"},
                                std::nullopt},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test=/tmp/a.json", "tavrin://x"}, std::nullopt},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test="}, std::nullopt},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test=/tmp/a.json", "--tavrin-desktop-self-test="},
                                std::nullopt},
                    RequestCase{nullptr, nullptr, {"--tavrin-desktop-self-test=/tmp/\xff.json"}, std::nullopt},
                    RequestCase{nullptr, nullptr,
                                {"--tavrin-desktop-self-test=/tmp/1.json", "--tavrin-desktop-self-test=/tmp/2.json"},
                                Request{"/tmp/2.json", false}}));

}  // namespace
}  // namespace tavrin::shell_test
