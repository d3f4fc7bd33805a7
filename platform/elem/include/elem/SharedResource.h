#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace elem {

// A named resource that nodes share: audio buffers of float channels. Immutable once made, so
// any thread holding a reference may read it.
class SharedResource {
public:
    virtual ~SharedResource() = default;

    virtual std::size_t numChannels() const noexcept = 0;
    // Samples per channel.
    virtual std::size_t numSamples() const noexcept = 0;
    // Empty for a channel that does not exist.
    virtual std::span<float const> getChannelData(std::size_t channel) const noexcept = 0;
};

// Float channels of equal length, owned as copies.
class AudioBufferResource final : public SharedResource {
public:
    // Channels shorter than the first are padded with zeros, longer ones cut, so every channel
    // reads the same length whatever the caller passed.
    explicit AudioBufferResource(std::vector<std::vector<float>> channels);
    AudioBufferResource(float const* samples, std::size_t numSamples);

    std::size_t numChannels() const noexcept override { return channels.size(); }
    std::size_t numSamples() const noexcept override { return length; }
    std::span<float const> getChannelData(std::size_t channel) const noexcept override;

private:
    std::vector<std::vector<float>> channels;
    std::size_t length = 0;
};

// The engine's resources by name. Control thread only; the rendering thread never reads it.
class SharedResourceMap {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<SharedResource>>;

    // Stores the resource unless the name is taken; a stored resource is never replaced.
    bool add(std::string const& name, std::shared_ptr<SharedResource> resource);
    bool has(std::string const& name) const { return map.count(name) != 0; }
    // Null when there is no resource of that name.
    std::shared_ptr<SharedResource> get(std::string const& name) const;
    bool erase(std::string const& name) { return map.erase(name) != 0; }
    // Removes every resource that only the map holds; returns their names.
    std::vector<std::string> prune();
    // Names in the map's iteration order.
    std::vector<std::string> keys() const;

    std::size_t size() const noexcept { return map.size(); }
    bool empty() const noexcept { return map.empty(); }
    Map::const_iterator begin() const noexcept { return map.begin(); }
    Map::const_iterator end() const noexcept { return map.end(); }
    Map::iterator begin() noexcept { return map.begin(); }
    Map::iterator end() noexcept { return map.end(); }
    Map::iterator erase(Map::const_iterator it) { return map.erase(it); }
    void clear() noexcept { map.clear(); }

private:
    Map map;
};

} // namespace elem
