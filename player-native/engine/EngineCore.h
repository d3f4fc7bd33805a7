// One audio engine: a graph runtime with its node kinds, the state registry of its nodes, a sample buffer
// per channel, a sample clock and the block's input events, into which the host pushes parameter values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "elem/BlockEvents.h"
#include "engine/KindRegistration.h"
#include "engine/LibraryKinds.h"
#include "engine/Runtime.h"
#include "state/StateRegistry.h"

namespace tavrin {

inline constexpr std::string_view kResourceStored = "Ok";
inline constexpr std::string_view kResourceNoChannels = "buffer must hold at least one channel";
inline constexpr std::string_view kResourceUnequalChannels = "every channel of a buffer must have the same length";
inline constexpr std::string_view kResourceNameTaken = "cannot overwrite existing shared resource";
inline constexpr std::string_view kEngineNotPrepared = "engine is not prepared";

struct SharedResourceResult {
    bool ok = false;
    std::string message;
};

// Control thread: the library kinds the engine core adds at every prepare, each only when its name is free.
template <typename Runtime>
void registerPreparedLibraryKinds(Runtime& runtime)
{
    for (auto const name : elem::kPreparedLibraryKinds)
        addKindIfFree(runtime, std::string(name), elem::libraryKindFactory(name));
}

// The owner sets the channel counts, prepares, then renders block by block: before each process it copies
// the block's inputs into the input buffers, after it reads the output buffers. It reaches the runtime
// directly for batches, garbage collection, event draining and resource pruning.
template <typename FloatType>
struct EngineCore {
    static_assert(std::is_same_v<FloatType, double>, "the engine renders doubles");

    EngineCore() = default;
    ~EngineCore();
    EngineCore(EngineCore const&) = delete;
    EngineCore& operator=(EngineCore const&) = delete;

    // Control thread, never while the engine renders: a new runtime, new buffers and a new, empty state
    // registry; nodes, sequences, resources and state from before are gone.
    void prepare(double sampleRate, unsigned blockSize);

    // Rendering thread. numSamples is at most blockSize; anything else is clamped to what the buffers hold.
    void process(int numSamples);

    // Rendering thread, before the process of the block it belongs to. Dropped silently: a negative offset
    // or index, an offset at or past the block size, or more than blockSize events in one block.
    void pushParamValueEvent(int sampleOffset, int index, double value);

    // Control thread. A stored resource is never replaced.
    SharedResourceResult addSharedResource(std::string const& name, std::vector<std::vector<float>> const& channels);
    // Control thread: one channel, without the channel checks.
    SharedResourceResult addSharedResource(std::string const& name, std::vector<float> const& samples);
    // Control thread: names in the resource map's iteration order.
    std::vector<std::string> listSharedResources() const;

    // Control thread (created by prepare).
    std::unique_ptr<elem::Runtime<FloatType>> runtime;
    std::shared_ptr<StateRegistry> stateRegistry;

    // Rendering thread after prepare: inputs first, then outputs, blockSize samples each.
    std::vector<std::vector<FloatType>> channelBuffers;
    std::vector<FloatType*> channelPointers;

    // Rendering thread: the sample time of the next block's first sample; the owner may move it between
    // blocks.
    std::int64_t sampleClock = 0;
    double sampleRate = 0.0;
    // Set by the owner before prepare.
    std::uint64_t numInputChannels = 0;
    std::uint64_t numOutputChannels = 0;
    // Rendering thread.
    elem::BlockEvents inputEvents;
    elem::BlockEvents outputEvents;
    std::uint32_t blockSize = 0;
    std::uint32_t pushedEvents = 0;

private:
    SharedResourceResult store(std::string const& name, std::unique_ptr<elem::SharedResource> resource);
};

extern template struct EngineCore<double>;

} // namespace tavrin
