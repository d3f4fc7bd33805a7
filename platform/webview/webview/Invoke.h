// One command call from a page: its name, argument part, headers, caller and one-shot reply.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/Args.h"
#include "webview/Body.h"
#include "webview/Channel.h"
#include "webview/Reply.h"
#include "webview/StrictJson.h"
#include "webview/Webview.h"

namespace tavrin::webview {

class App;

// A refusal whose text is the reply; thrown by the readers below and caught by the framework.
struct InvokeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string missingKeyMessage(std::string_view command, std::string_view key);
std::string invalidArgsMessage(std::string_view command, std::string_view key, std::string_view error);
std::string stateNotManagedMessage(std::string_view command, std::string_view field);

struct Invoke {
  std::string command;  // for plugin commands, the name after "plugin:<plugin>|"
  InvokeBody body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::shared_ptr<WebviewLink> webview;
  App* app = nullptr;
  Reply reply;
  // The keys that the JSON body repeated (its last value stands), so that readers that must refuse a
  // repeated key can.
  RepeatedKeys repeatedKeys{};  // braced, so that callers may leave it out of an aggregate initializer

  // Whether the body repeated this top-level key.
  bool repeated(std::string_view key) const;

  // The argument under its camelCase key, converted; throws InvokeError with the framework's text.
  template <class T>
  T arg(std::string_view key) const {
    const Json* value = lookup(key);
    if (value == nullptr) {
      if constexpr (args::IsOptional<T>::value) return std::nullopt;
      throw InvokeError(missingKeyMessage(command, key));
    }
    try {
      return args::Reader<T>::read(*value);
    } catch (const ConversionError& e) {
      throw InvokeError(invalidArgsMessage(command, key, e.what()));
    }
  }

  // The JSON value under the key as it stands in the body, not copied: a value may be large, and the
  // main thread must not copy one to read it. Throws InvokeError when it is missing.
  const Json& json(std::string_view key) const;
  // The value moved out of the body, for a command that keeps it.
  Json take(std::string_view key);

  // As arg, without building the value: whether the argument is there and converts.
  template <class T>
  void check(std::string_view key) const {
    const Json* value = lookup(key);
    if (value == nullptr) {
      if constexpr (args::IsOptional<T>::value) return;
      throw InvokeError(missingKeyMessage(command, key));
    }
    try {
      args::Checker<T>::check(*value);
    } catch (const ConversionError& e) {
      throw InvokeError(invalidArgsMessage(command, key, e.what()));
    }
  }

  // The channel named under the key: {"__channel": <id>} as the page's client code sends it.
  Channel channel(std::string_view key) const;

  // A managed value by type; throws InvokeError when the type was never managed.
  template <class T>
  std::shared_ptr<T> state(std::string_view field) const;

  std::optional<std::string> header(std::string_view name) const;

 private:
  const Json* lookup(std::string_view key) const;
};

}  // namespace tavrin::webview
