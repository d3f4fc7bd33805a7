#include "display/DecimalNumber.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace tavrin::player::display {
namespace {

locale_t cLocale() {
  // Made once and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

bool readDecimal(std::string_view text, double& out) {
  if (text.empty()) return false;
  // Only plain decimal text: strtod would also take "nan", "inf" and hexadecimal forms.
  if (text.find_first_not_of("+-.0123456789eE") != std::string_view::npos) return false;
  // strtod needs a terminated copy; most runs fit on the stack.
  char small[64];
  std::string large;
  const char* copy = small;
  if (text.size() < sizeof small) {
    text.copy(small, text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    copy = large.c_str();
  }
  char* end = nullptr;
  const double value = strtod_l(copy, &end, cLocale());
  if (end != copy + text.size() || std::isinf(value)) return false;
  out = value;
  return true;
}

}  // namespace tavrin::player::display
