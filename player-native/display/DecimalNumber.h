// Decimal numbers read the same whatever the process locale (GTK sets LC_NUMERIC from the environment).
#pragma once

#include <string_view>

namespace tavrin::player::display {

// True when the whole of text is one finite decimal number for strtod in the C locale ("+1", ".5", "5.",
// "1E3"; underflow gives 0 or a subnormal), stored in out. False for an empty text, a text strtod reads
// only in part, a text with any other byte than "+-.0123456789eE", and a value that overflows to infinity; out is then untouched.
bool readDecimal(std::string_view text, double& out);

}  // namespace tavrin::player::display
