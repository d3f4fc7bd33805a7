/*
 * Builds a graph runtime with its channel buffers and drives it one block at a time. prepare sizes
 * everything from the channel counts and block size, so the counts must be set first. Events
 * pushed between two process calls gather in inputEvents, reach the runtime through the block
 * context and are dropped once the block is rendered. Both addSharedResource overloads end in
 * store, which turns a refusal into a message.
 */
#include "engine/EngineCore.h"

#include <algorithm>
#include <utility>

#include "engine/RegisterNodes.h"

namespace tavrin {

namespace {

SharedResourceResult refused(std::string_view message) { return {false, std::string(message)}; }

} // namespace

template <typename FloatType>
EngineCore<FloatType>::~EngineCore()
{
    inputEvents.clear();
    outputEvents.clear();
    channelPointers.clear();
    channelBuffers.clear();
    stateRegistry.reset();
    runtime.reset();
}

template <typename FloatType>
void EngineCore<FloatType>::prepare(double sampleRateIn, unsigned blockSizeIn)
{
    blockSize = blockSizeIn;
    sampleRate = sampleRateIn;

    channelPointers.clear();
    channelBuffers.clear();
    auto const channels = numInputChannels + numOutputChannels;
    channelBuffers.reserve(channels);
    channelPointers.reserve(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
        channelBuffers.emplace_back(blockSize, FloatType(0));
        // Points at the channel's own samples, so it holds until that inner vector is resized or
        // destroyed. With 2 inputs and 1 output, entries 0 and 1 are inputs and entry 2 is the
        // output.
        channelPointers.push_back(channelBuffers.back().data());
    }

    runtime = std::make_unique<elem::Runtime<FloatType>>(sampleRate, static_cast<int>(blockSize));
    // Comes before registerNodes because addKindIfFree skips a taken name: the library's factories
    // get the first claim on theirs.
    registerPreparedLibraryKinds(*runtime);
    stateRegistry = std::make_shared<StateRegistry>();
    registerNodes(*runtime, stateRegistry);
}

template <typename FloatType>
void EngineCore<FloatType>::process(int numSamples)
{
    if (!runtime)
        return;
    // Clamped in signed 64 bits so that a negative count becomes 0 instead of wrapping. With a
    // block size of 512, 600 becomes 512.
    auto const n = static_cast<std::size_t>(std::clamp<std::int64_t>(numSamples, 0, blockSize));
    // Channel counts changed since prepare must not reach past the buffers prepare made.
    auto const inputs = std::min<std::uint64_t>(numInputChannels, channelPointers.size());
    // Inputs are served first and outputs get the rest: with 4 buffers prepared, 3 inputs and 2
    // outputs leave 1 output.
    auto const outputCount = std::min<std::uint64_t>(numOutputChannels, channelPointers.size() - inputs);
    FloatType* const* outputs = channelPointers.data() + inputs;
    for (std::uint64_t c = 0; c < outputCount; ++c)
        std::fill_n(outputs[c], blockSize, FloatType(0));

    stateRegistry->advanceBlockEpoch();

    elem::BlockContext<FloatType> context;
    context.inputData = channelPointers.data();
    context.numInputChannels = inputs;
    context.outputData = outputs;
    context.numOutputChannels = outputCount;
    context.numSamples = n;
    // The context carries the clock's address, not a copy, so the clock may move on only after the
    // runtime has rendered.
    context.userData = &sampleClock;
    context.active = true;
    context.inputEvents = &inputEvents;
    context.outputEvents = &outputEvents;
    runtime->process(context);

    sampleClock += static_cast<std::int64_t>(n);
    // Offsets count from their own block's start, so an event left here would apply again in the
    // next block.
    inputEvents.clear();
    outputEvents.clear();
    pushedEvents = 0;
}

template <typename FloatType>
void EngineCore<FloatType>::pushParamValueEvent(int sampleOffset, int index, double value)
{
    // The sign tests come first because the cast would turn -1 into a huge unsigned number. Before
    // the first prepare blockSize is 0, so every event is dropped.
    if (sampleOffset < 0 || index < 0 || static_cast<std::uint32_t>(sampleOffset) >= blockSize ||
        pushedEvents >= blockSize)
        return;
    ++pushedEvents;
    inputEvents.push(static_cast<std::uint64_t>(sampleOffset),
                     elem::ParamValueEvent{static_cast<std::uint64_t>(index), static_cast<float>(value)});
}

template <typename FloatType>
SharedResourceResult EngineCore<FloatType>::addSharedResource(std::string const& name,
                                                              std::vector<std::vector<float>> const& channels)
{
    if (channels.empty())
        return refused(kResourceNoChannels);
    for (auto const& channel : channels)
        if (channel.size() != channels.front().size())
            return refused(kResourceUnequalChannels);
    return store(name, std::make_unique<elem::AudioBufferResource>(channels));
}

template <typename FloatType>
SharedResourceResult EngineCore<FloatType>::addSharedResource(std::string const& name,
                                                              std::vector<float> const& samples)
{
    return store(name, std::make_unique<elem::AudioBufferResource>(samples.data(), samples.size()));
}

template <typename FloatType>
SharedResourceResult EngineCore<FloatType>::store(std::string const& name,
                                                  std::unique_ptr<elem::SharedResource> resource)
{
    if (!runtime)
        return refused(kEngineNotPrepared);
    if (!runtime->addSharedResource(name, std::move(resource)))
        return refused(kResourceNameTaken);
    return {true, std::string(kResourceStored)};
}

template <typename FloatType>
std::vector<std::string> EngineCore<FloatType>::listSharedResources() const
{
    if (!runtime)
        return {};
    return runtime->resources.keys();
}

// The member bodies live only in this file and the header declares this instantiation extern, so
// other files link against the code made here.
template struct EngineCore<double>;

} // namespace tavrin
