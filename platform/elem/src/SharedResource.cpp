/*
 * Copies samples into channels of equal length and keeps shared resources under unique names,
 * where reference counts tell which entries only the map still holds.
 */
#include "elem/SharedResource.h"

namespace elem {

AudioBufferResource::AudioBufferResource(std::vector<std::vector<float>> channelsIn)
    : channels(std::move(channelsIn))
{
    // Channels of 3, 5 and 2 samples all end up with 3: the second loses two, the last gains a
    // zero.
    length = channels.empty() ? 0 : channels.front().size();
    for (auto& channel : channels)
        channel.resize(length, 0.0f);
}

AudioBufferResource::AudioBufferResource(float const* samples, std::size_t numSamples)
    : channels(1), length(numSamples)
{
    // A null pointer gives numSamples of silence, so the stored data still matches length.
    if (samples != nullptr)
        channels.front().assign(samples, samples + numSamples);
    else
        channels.front().assign(numSamples, 0.0f);
}

std::span<float const> AudioBufferResource::getChannelData(std::size_t channel) const noexcept
{
    if (channel >= channels.size())
        return {};
    return {channels[channel].data(), channels[channel].size()};
}

bool SharedResourceMap::add(std::string const& name, std::shared_ptr<SharedResource> resource)
{
    // Refusing null keeps add from storing an entry that get would report like a missing name.
    if (!resource)
        return false;
    return map.try_emplace(name, std::move(resource)).second;
}

std::shared_ptr<SharedResource> SharedResourceMap::get(std::string const& name) const
{
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

std::vector<std::string> SharedResourceMap::prune()
{
    std::vector<std::string> removed;
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.use_count() == 1) {
            // The name is copied before erase destroys the key, and erase returns the next
            // position, so this branch must not advance the iterator.
            removed.push_back(it->first);
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::vector<std::string> SharedResourceMap::keys() const
{
    std::vector<std::string> names;
    names.reserve(map.size());
    for (auto const& [name, resource] : map)
        names.push_back(name);
    return names;
}

} // namespace elem
