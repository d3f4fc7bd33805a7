#pragma once
// `threadPageFaults()` for a test's program: the page faults the JS thread has taken so far. Fresh memory
// costs a fault a page, so the count tells a read that reused memory from one that took new pages.
#include <jsi/jsi.h>
#include <sys/resource.h>

#include "host/BindingGlobal.h"

namespace tavrin::player::testing {

inline void defineThreadPageFaults(facebook::jsi::Runtime& runtime) {
  namespace jsi = facebook::jsi;
  defineBindingGlobal(runtime, "threadPageFaults",
                      jsi::Function::createFromHostFunction(
                          runtime, jsi::PropNameID::forAscii(runtime, "threadPageFaults"), 0,
                          [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                            rusage usage{};
                            getrusage(RUSAGE_THREAD, &usage);
                            return jsi::Value(double(usage.ru_minflt + usage.ru_majflt));
                          }));
}

}  // namespace tavrin::player::testing
