// One line of the self-test's log; nothing outside a self-test.
#pragma once

#include <string_view>

namespace tavrin::shell::self_test {

// Writes "self-test: " and the text as one line on standard error when a self-test was requested.
// Any thread; never fails.
void trace(std::string_view text);

}  // namespace tavrin::shell::self_test
