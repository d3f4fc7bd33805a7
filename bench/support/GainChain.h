#pragma once
// The instruction batch of a render graph the engine benches share: a 220 Hz phasor through a chain of gain
// stages (each a "mul" by a 0.999 "const") into one root, committed.
#include <utility>
#include <vector>

#include "elem/Value.h"

namespace tavrin::bench {

inline std::vector<elem::js::Value> gainChain(int stages) {
  namespace js = elem::js;
  auto create = [](double id, char const* kind) { return js::Value(js::Array{0.0, id, kind}); };
  auto append = [](double p, double c) { return js::Value(js::Array{2.0, p, c, 0.0}); };
  auto set = [](double id, char const* k, js::Value v) { return js::Value(js::Array{3.0, id, k, std::move(v)}); };
  std::vector<js::Value> b{create(1, "root"), set(1, "channel", 0.0), set(1, "fadeInMs", 0.0), create(2, "phasor"),
                           create(3, "const"),
                           set(3, "value", 220.0), append(2, 3)};
  double previous = 2;
  for (int i = 0; i < stages; ++i) {
    const double mul = 1000 + 2 * i, k = 1001 + 2 * i;
    b.push_back(create(mul, "mul"));
    b.push_back(create(k, "const"));
    b.push_back(set(k, "value", 0.999));
    b.push_back(append(mul, previous));
    b.push_back(append(mul, k));
    previous = mul;
  }
  b.push_back(append(1, previous));
  b.push_back(js::Array{4.0, js::Array{1.0}});
  b.push_back(js::Array{5.0});
  return b;
}

}  // namespace tavrin::bench
