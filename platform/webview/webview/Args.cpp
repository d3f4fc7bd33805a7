#include "webview/Args.h"

namespace tavrin::webview::args {

std::string describe(const Json& value) {
  // "-0" parses as a signed zero, which prints as "0" and would make the refusal read as nonsense.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == 0) return "the number -0";
  if (value.is_number()) return "the number " + value.dump();
  if (value.is_string()) {
    // Only the start is shown, so only the start is written out: a text may be megabytes long.
    const std::string& whole = value.get_ref<const std::string&>();
    std::string text = Json(whole.substr(0, 64)).dump(-1, ' ', true, Json::error_handler_t::replace);
    if (whole.size() > 64 || text.size() > 40) text = text.substr(0, 37) + "...";
    return "the text " + text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "null";
  if (value.is_array()) return "a list";
  return "an object";
}

void fail(std::string_view expected, const Json& value) {
  throw ConversionError("expected " + std::string(expected) + ", got " + describe(value));
}

}  // namespace tavrin::webview::args
