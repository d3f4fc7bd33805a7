// The state-variable filters run side by side (SvfChain) against the same filters run one after another
// through Svf::run: every filter's state and the last one's output must be the same bits, at every vector
// width the processor runs, for runs shorter and longer than a vector and a wavefront, short blocks, every
// mode, in place, and through inputs that make the states flush.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/SvfChain.h"

// Named, not anonymous: the tests build as one unit.
namespace tavrin::kernels::svf_chain_test {

constexpr double kChainRate = 48000.0;

// A NaN input reaches the unflushed output; which NaN an operation passes on when both its operands are
// NaN depends on their order, which the compiler may swap in either path.
bool sameOutput(double a, double b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

std::vector<SvfChain::Width> widths() {
  std::vector<SvfChain::Width> list = {SvfChain::Width::one};
  if (SvfChain::widest() != SvfChain::Width::one) list.push_back(SvfChain::Width::two);
  if (SvfChain::widest() == SvfChain::Width::four) list.push_back(SvfChain::Width::four);
  return list;
}

struct Signal {
  const char* name;
  double scale;
  bool specials;  // NaN, infinities and values whose states overflow
};

struct Filters {
  std::vector<Svf::Coeffs> coeffs;
  std::vector<Svf::State> states;
};

// Cut-offs and dampings all over their range, states already running.
Filters filters(std::size_t count, std::uint32_t seed) {
  Filters f;
  for (std::size_t j = 0; j < count; ++j) {
    const double values[3] = {30.0 + double((j * 7919) % 23000), 0.3 + double(j % 11) * 1.7, 0.0};
    f.coeffs.push_back(Svf::computeCoeffs({}, values, 0b011, 0b011, kChainRate));
    seed = seed * 1664525u + 1013904223u;
    const double a = double(seed >> 8) / double(1u << 24) - 0.5;
    f.states.push_back({a, -0.5 * a});
  }
  return f;
}

std::vector<double> input(std::size_t n, const Signal& signal, std::uint32_t seed) {
  std::vector<double> x(n);
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = (double(seed >> 8) / double(1u << 24) - 0.5) * signal.scale;
  }
  if (signal.specials) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 1e308, -1e308};
    for (std::size_t k = 0; k < std::size(specials); ++k) x[(3 + 17 * k) % n] = specials[k];
  }
  return x;
}

TEST(SvfChain, GivesTheBitsOfTheFiltersRunOneAfterAnother) {
  const std::size_t counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 255, 259};
  const std::size_t sizes[] = {1, 2, 3, 5, 128};
  const Signal signals[] = {{"noise", 1.0, false}, {"specials", 1.0, true}, {"subnormal", 1e-310, false},
                            {"silence", 0.0, false}};
  const int modes[] = {0, 1, 2, 3, 4, 9};  // the five modes and one outside the table
  for (const auto width : widths()) {
    for (const std::size_t count : counts) {
      for (const std::size_t n : sizes) {
        for (const auto& signal : signals) {
          for (const int modeNumber : modes) {
            for (const bool inPlace : {false, true}) {
              const Svf::ModeSnapshot mode{static_cast<Svf::Mode>(modeNumber)};
              const std::string row = "width " + std::to_string(int(width)) + ", " + std::to_string(count) +
                                      " filters, " + std::to_string(n) + " samples, " + signal.name + ", mode " +
                                      std::to_string(modeNumber) + (inPlace ? ", in place" : "");
              Filters f = filters(count, static_cast<std::uint32_t>(count * 31 + n));
              const std::vector<double> x = input(n, signal, static_cast<std::uint32_t>(n * 7 + count));

              // One after another, each filter's output the next one's input.
              std::vector<Svf::State> states = f.states;
              std::vector<double> expected = x, next(n);
              for (std::size_t j = 0; j < count; ++j) {
                const double* inputs[3] = {nullptr, nullptr, expected.data()};
                Svf::run(states[j], f.coeffs[j], mode, inputs, next.data(), n);
                expected.swap(next);
              }

              std::vector<SvfChain::Quad> quads((count + 3) / 4);
              for (std::size_t j = 0; j < count; ++j) SvfChain::load(quads.data(), j, f.coeffs[j], f.states[j]);
              std::vector<double> in = x, out(n, -7.0);
              double* target = inPlace ? in.data() : out.data();
              SvfChain::run(mode, quads.data(), count, in.data(), target, n, width);
              for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(sameOutput(target[i], expected[i]))
                    << row << ": sample " << i << " " << target[i] << " against " << expected[i];
              }
              for (std::size_t j = 0; j < count; ++j) {
                Svf::State s;
                SvfChain::store(quads.data(), j, s);
                ASSERT_TRUE(sameBits(s.ic1eq, states[j].ic1eq) && sameBits(s.ic2eq, states[j].ic2eq))
                    << row << ": filter " << j;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace tavrin::kernels::svf_chain_test
