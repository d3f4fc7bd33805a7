// A value of each declared argument kind, so that a call in a test reaches its command's implementation.
#pragma once

#include "dispatcher.h"

namespace tavrin::shell_test {

inline webview::Json sample(shell::dispatcher::ArgKind kind) {
  using enum shell::dispatcher::ArgKind;
  switch (kind) {
    case Text: return "text";
    case OptText: return nullptr;
    case Bool: return true;
    case U16: return 65535;
    case U32: return 7;
    case U64: return 18446744073709551615ull;
    case OptU32: return 3;
    case OptU64: return nullptr;
    case F64: return 1.5;
    case TextList: return webview::Json::array({"a", "b"});
    case U32List: return webview::Json::array({1, 4294967295u});
    case ByteList: return webview::Json::array({144, 60, 100});
    case TextMap: return webview::Json{{"k", "v"}};
    case Record: return webview::Json{{"x", 1}};
    case OptRecord: return nullptr;
    case RecordList: return webview::Json::array();
    case Channel: return webview::Json{{"__channel", 4096u}};  // unsigned, as a page's body reads
    case Feature: return "osc";
    case RawBody: return nullptr;
  }
  return nullptr;
}

}  // namespace tavrin::shell_test
