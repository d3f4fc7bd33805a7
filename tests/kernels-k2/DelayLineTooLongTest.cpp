// A delay line too long to allocate: "size" reports it and the line in use stays, in the kernel's
// props and through its node.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "NodeRig.h"
#include "RefusingAllocator.h"
#include "kernels/Delays.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/KernelProps.h"

namespace tavrin::kernels {
namespace {

TEST(DelayLineTooLong, PropsKeepTheOldLine) {
  VariableDelay::Props props;
  prepareProps<VariableDelay>(props, 48000.0, 4);
  tavrin::testing::refuseFromBytes(std::size_t{1} << 30);
  const auto error = setKernelProperty<VariableDelay>(props, "size", elem::js::Value(268343071.0), 48000.0);
  tavrin::testing::refuseFromBytes(0);
  EXPECT_EQ(error, "size asks for more memory than can be had");

  KernelCoeffs<VariableDelay> coeffs;
  std::array<double, 3> values{4.0, 0.0, 0.0};
  std::array<double, 6> x{1, 0, 0, 0, 0, 0}, out{};
  const double* in[] = {nullptr, nullptr, x.data()};
  const auto snapshot = props.snapshot();
  VariableDelay::State state{};
  VariableDelay::run(state, coeffs.update(snapshot, values.data(), 0b011, 0b011, 48000.0), snapshot,
                     in, out.data(), out.size());
  EXPECT_EQ(out, (std::array<double, 6>{0, 0, 0, 0, 1, 0})) << "still the block-long line of 4";

  EXPECT_EQ(setKernelProperty<VariableDelay>(props, "size", elem::js::Value(8.0), 48000.0), "");
}

// The same through the node: the refusal is an "error" event and the node plays on with its old line.
TEST(DelayLineTooLong, NodeReportsItAndKeepsItsLine) {
  tavrin::testing::NodeRig<VariableDelay> rig;
  rig.withChildren(1, 0.0);
  rig.children[0][0] = 1.0;
  rig.set("size", elem::js::Value(4.0))
      .set("layout", tavrin::testing::numbers({-1, -1, 0}))
      .set("length", tavrin::testing::numbers({0, 4}))
      .set("feedback", tavrin::testing::numbers({0, 0}));
  rig.render();
  tavrin::testing::refuseFromBytes(std::size_t{1} << 30);
  rig.set("size", elem::js::Value(268343071.0));
  tavrin::testing::refuseFromBytes(0);
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"size asks for more memory than can be had"});
  const auto y = rig.render();
  EXPECT_EQ(y[4], 1.0) << "still the line of 4";
  rig.set("size", elem::js::Value(8.0)).set("length", tavrin::testing::numbers({0, 8}));
  EXPECT_TRUE(rig.drain().empty()) << "a size that fits clears the error silently";
  EXPECT_EQ(rig.render()[8], 1.0) << "the line of 8";
}

}  // namespace
}  // namespace tavrin::kernels
