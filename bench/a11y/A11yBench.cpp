// The accessibility tree's costs: a one-label update merged in place beside a shape change that settles the
// whole tree, the change builder for one node beside the full builder, and reading an update from JS.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/BindingBenchRuntime.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

// A root over groups of ten leaves, as a program's panels of controls would be.
AccessibilityUpdate benchTree(uint64_t count) {
  AccessibilityUpdate update;
  update.root = 1;
  update.focus = 1;
  AccessibilityNode root;
  root.id = 1;
  root.key = "root";
  root.role = AccessibilityRole::Pane;
  for (uint64_t group = 2; group <= count; group += 11) root.children.push_back(group);
  update.nodes.push_back(root);
  for (uint64_t group = 2; group <= count; group += 11) {
    AccessibilityNode panel;
    panel.id = group;
    panel.key = "panel" + std::to_string(group);
    panel.role = *accessibilityRoleNamed("group");
    for (uint64_t leaf = group + 1; leaf <= std::min(count, group + 10); ++leaf) panel.children.push_back(leaf);
    update.nodes.push_back(panel);
    for (const uint64_t leaf : panel.children) {
      AccessibilityNode control;
      control.id = leaf;
      control.key = "control" + std::to_string(leaf);
      control.role = *accessibilityRoleNamed("button");
      control.label = "Control " + std::to_string(leaf);
      control.width = 40;
      control.height = 20;
      control.actions = {AccessibilityAction::Click};
      update.nodes.push_back(control);
    }
  }
  return update;
}

const AccessibilityNode& benchNode(const AccessibilityUpdate& update, uint64_t id) {
  for (const AccessibilityNode& node : update.nodes) {
    if (node.id == id) return node;
  }
  return update.nodes.front();
}

void BM_ApplyOneLabelInPlace(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const AccessibilityUpdate full = benchTree(count);
  PlayerAccessibility tree;
  tree.apply(full);
  AccessibilityNode control = benchNode(full, count / 2 + 1);
  const std::string labels[2] = {"Level", "Level!"};
  int flip = 0;
  for (auto _ : state) {
    control.label = labels[flip ^= 1];
    AccessibilityUpdate update{1, 1, 1.0, {control}};
    benchmark::DoNotOptimize(tree.apply(std::move(update)));
  }
}
BENCHMARK(BM_ApplyOneLabelInPlace)->Arg(1000)->Arg(10000);

void BM_ApplyStructural(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const AccessibilityUpdate full = benchTree(count);
  PlayerAccessibility tree;
  tree.apply(full);
  // The root swaps its last two panels back and forth: every apply settles the whole tree.
  AccessibilityNode root = full.nodes.front();
  for (auto _ : state) {
    std::swap(root.children[root.children.size() - 1], root.children[root.children.size() - 2]);
    AccessibilityUpdate update{1, 1, 1.0, {root}};
    benchmark::DoNotOptimize(tree.apply(std::move(update)));
  }
}
BENCHMARK(BM_ApplyStructural)->Arg(1000)->Arg(10000);

void BM_BuildChangesOfOneNode(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const AccessibilityUpdate full = benchTree(count);
  PlayerAccessibility tree;
  tree.apply(full);
  AccessibilityNode control = benchNode(full, count / 2 + 1);
  control.label = "Changed";
  tree.apply(AccessibilityUpdate{1, 1, 1.0, {control}});
  uint64_t revision = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree.buildChanges(tree.revision() - 1, revision));
}
BENCHMARK(BM_BuildChangesOfOneNode)->Arg(1000)->Arg(10000);

void BM_BuildFull(benchmark::State& state) {
  PlayerAccessibility tree;
  tree.apply(benchTree(static_cast<uint64_t>(state.range(0))));
  uint64_t revision = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree.buildFull(revision));
}
BENCHMARK(BM_BuildFull)->Arg(1000)->Arg(10000);

// One update call from JS with the whole tree; after the first it changes nothing, so the figure is reading
// and comparing. Reported per node.
void BM_ReadUpdateFromJs(benchmark::State& state) {
  const int64_t count = state.range(0);
  BindingBenchRuntime rt("a11y-bench", installAccessibility, 1);
  rt.run("var nodes = [{id: 1, key: 'root', role: 'pane', bounds: [0, 0, 800, 600], children: [], actions: []}];"
         "for (let i = 2; i <= " + std::to_string(count) + "; i++) {"
         "  nodes[0].children.push(i);"
         "  nodes.push({id: i, key: 'control' + i, role: 'button', label: 'Control ' + i,"
         "    bounds: [i % 40 * 20, 0, 20, 20], children: [], actions: ['click']}); }"
         "var tree = {root: 1, focus: 1, scale: 1, nodes};"
         "__tavrinAccessibility.update(tree);");
  for (auto _ : state) rt.run("__tavrinAccessibility.update(tree)");
  state.counters["ns_per_node"] = benchmark::Counter(double(state.iterations()) * double(count),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadUpdateFromJs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::player
