// The JSON value every part of the framework speaks.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

namespace tavrin::webview {

using Json = nlohmann::json;
// An immutable value shared by whoever holds it: handing it on copies a pointer, never the value.
using SharedJson = std::shared_ptr<const Json>;
// For answers whose keys must keep the order they were written in.
using OrderedJson = nlohmann::ordered_json;

// Serialises for a page: ASCII only (safe inside a script) and invalid UTF-8 replaced rather than thrown.
inline std::string toPageJson(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}
inline std::string toPageJson(const OrderedJson& value) {
  return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

}  // namespace tavrin::webview
