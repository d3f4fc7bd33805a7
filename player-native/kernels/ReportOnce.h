// How the system's own nodes tell the program about a problem: one "error" event per distinct message,
// sent when it first shows. An empty message means the problem cleared and re-arms the report.
#pragma once

#include <string>
#include <string_view>

#include "elem/Value.h"

namespace tavrin::kernels {

// Control thread, during the runtime's event drain. handler is called as handler(name, value).
template <class Handler>
void reportOnce(Handler& handler, std::string_view source, const std::string& message, std::string& lastReported) {
  if (message == lastReported) return;
  lastReported = message;
  if (message.empty()) return;
  elem::js::Object payload;
  payload.emplace("message", elem::js::Value(message));
  payload.emplace("source", elem::js::Value(std::string(source)));
  handler(std::string("error"), elem::js::Value(std::move(payload)));
}

}  // namespace tavrin::kernels
