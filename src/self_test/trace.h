// A start-up trace of the self-test; nothing outside a self-test.
#pragma once

#include <string_view>

namespace tavrin::shell::self_test {

// Logs "self-test: " and the text when a self-test was requested. Any thread; never fails.
void trace(std::string_view text);

}  // namespace tavrin::shell::self_test
