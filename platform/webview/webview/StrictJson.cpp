#include "webview/StrictJson.h"

namespace tavrin::webview {

namespace {

std::string pointerToken(std::string_view raw) {
  std::string token;
  for (char c : raw) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

// Builds the value through nlohmann's event interface, so that each key is seen before it lands.
class DomBuilder {
 public:
  explicit DomBuilder(bool refuse) : refuse_(refuse) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    Json& object = *stack_.back();
    if (object.contains(name)) {
      if (refuse_) return false;
      std::string pointer;
      for (const auto& token : path_) pointer += "/" + token;
      repeated_.push_back(pointer + "/" + pointerToken(name));
    }
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;
  std::vector<std::string> repeated_;

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    std::string token;
    if (!stack_.empty()) {
      token = stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : pointerToken(key_);
    }
    Json* placed = place(std::move(container));
    if (!stack_.empty()) path_.push_back(std::move(token));
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (!stack_.empty()) path_.pop_back();
    return true;
  }

  bool refuse_;
  std::vector<Json*> stack_;
  std::vector<std::string> path_;
  std::string key_;
};

}  // namespace

std::optional<Json> parseRefusingRepeatedKeys(std::string_view text) {
  DomBuilder builder(true);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return std::move(builder.root);
}

std::optional<RememberedJson> parseRememberingRepeatedKeys(std::string_view text) {
  DomBuilder builder(false);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return RememberedJson{std::move(builder.root), std::move(builder.repeated_)};
}

}  // namespace tavrin::webview
