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
  // strtod needs a terminated copy; runs are short.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size() || std::isinf(value)) return false;
  out = value;
  return true;
}

}  // namespace tavrin::player::display
