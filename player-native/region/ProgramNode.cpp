// The program nodes' resource reader and their makers, instantiated once.
#include <array>

#include "region/ProgramKinds.h"
#include "region/ProgramNode.h"

namespace tavrin::region {

// Replaces the whole list or leaves it empty, never half filled. On success entry i of the array
// is files[i], duplicates included.
std::string readResources(const elem::js::Value& value, elem::SharedResourceMap& resources,
                          std::vector<ProgramFile>& files) {
  files.clear();
  if (!value.isArray() || value.getArray().size() > kMaxResources) return std::string(kResourcesNotKeys);
  for (const elem::js::Value& entry : value.getArray()) {
    ProgramFile file;
    std::string error = kernels::readFileProp(entry, "a resource", file.key, file.start, true);
    if (!error.empty()) {
      files.clear();
      return error;
    }
    // A key with no resource behind it is not an error here: the entry stays, so later entries
    // keep their positions.
    file.resource = resources.get(file.key);
    files.push_back(std::move(file));
  }
  return {};
}

namespace {

// Gives both node types one function signature, so that the table can hold plain pointers to their
// makers.
template <class Node>
std::shared_ptr<elem::GraphNode<double>> makeProgramNode(elem::NodeId id, double sampleRate, int blockSize,
                                                         const std::shared_ptr<StateRegistry>& registry) {
  return std::make_shared<Node>(id, sampleRate, blockSize, registry);
}

constexpr std::array<KernelKind, 2> kProgramKinds = {{
    {kRegionSource, &makeProgramNode<RegionNode<double>>},
    {kFeedbackSource, &makeProgramNode<FeedbackNode<double>>},
}};

}  // namespace

// The span stays valid for the whole run, as it views a constant with static storage.
std::span<const KernelKind> programKinds() { return kProgramKinds; }

}  // namespace tavrin::region
