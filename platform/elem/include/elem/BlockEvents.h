#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>

namespace elem {

// A parameter value the host scheduled at an exact sample.
struct ParamValueEvent {
    std::uint64_t index = 0;
    float value = 0.0f;
};

// The three bytes of a MIDI 1.0 channel message.
struct MidiEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

// One typed event stamped with its sample offset in the block. Plain data, copied as bytes.
struct EventEntry {
    static constexpr std::size_t payloadSize = 64;

    std::uint64_t sampleOffset;
    alignas(16) unsigned char payload[payloadSize];
    std::type_info const* type;

    template <typename T>
    static constexpr bool fits = std::is_trivially_copyable_v<T> && sizeof(T) <= payloadSize && alignof(T) <= 16;

    template <typename T>
    static EventEntry make(std::uint64_t offset, T const& value) noexcept
    {
        static_assert(fits<T>, "an event must be plain data of at most 64 bytes");
        EventEntry e;
        e.sampleOffset = offset;
        std::memset(e.payload, 0, payloadSize);
        std::memcpy(e.payload, &value, sizeof(T));
        e.type = &typeid(T);
        return e;
    }

    template <typename T>
    bool holds() const noexcept
    {
        return sameType(type, &typeid(T));
    }

    template <typename T>
    T as() const noexcept
    {
        T value;
        std::memcpy(&value, payload, sizeof(T));
        return value;
    }

    // Name pointers first; the names themselves only when the pointers differ.
    static bool sameType(std::type_info const* a, std::type_info const* b) noexcept
    {
        if (a == b)
            return true;
        if (a == nullptr || b == nullptr)
            return false;
        if (a->name() == b->name())
            return true;
        return *a == *b;
    }
};

static_assert(std::is_trivially_copyable_v<EventEntry>);
static_assert(offsetof(EventEntry, sampleOffset) == 0);
static_assert(offsetof(EventEntry, payload) == 16);
static_assert(offsetof(EventEntry, type) == 80);

// The events of one block. 128 entries live inline; past that the list grows on the heap in steps of
// 16 and returns to its inline room when cleared. Written and read on the rendering thread.
class BlockEvents {
public:
    static constexpr std::size_t inlineCapacity = 128;
    static constexpr std::size_t growthStep = 16;

    // User-provided so that value-initialisation does not zero the inline room every block.
    BlockEvents() noexcept {}
    ~BlockEvents() { freeHeap(); }

    BlockEvents(BlockEvents const& other) { appendAll(other); }
    BlockEvents& operator=(BlockEvents const& other)
    {
        if (this != &other) {
            clear();
            appendAll(other);
        }
        return *this;
    }

    template <typename T>
    void push(std::uint64_t sampleOffset, T const& value)
    {
        append(EventEntry::make(sampleOffset, value));
    }

    void append(EventEntry const& entry)
    {
        if (count == cap)
            grow();
        data()[count++] = entry;
    }

    void appendAll(BlockEvents const& other)
    {
        for (auto const& entry : other)
            append(entry);
    }

    // Back to empty, and to the inline room when the list had grown past it.
    void clear() noexcept
    {
        count = 0;
        freeHeap();
    }

    // Stable insertion sort by sample offset: equal offsets keep their order.
    void sortBySampleOffset() noexcept
    {
        EventEntry* e = data();
        for (std::size_t i = 1; i < count; ++i) {
            if (e[i - 1].sampleOffset <= e[i].sampleOffset)
                continue;
            EventEntry moving = e[i];
            std::size_t j = i;
            while (j > 0 && e[j - 1].sampleOffset > moving.sampleOffset) {
                e[j] = e[j - 1];
                --j;
            }
            e[j] = moving;
        }
    }

    bool isSortedBySampleOffset() const noexcept
    {
        EventEntry const* e = data();
        for (std::size_t i = 1; i < count; ++i)
            if (e[i - 1].sampleOffset > e[i].sampleOffset)
                return false;
        return true;
    }

    // fn(sampleOffset, T const&) for each entry of type T, in list order.
    template <typename T, typename Fn>
    void processEventsOfType(Fn&& fn) const
    {
        for (auto const& entry : *this)
            if (entry.holds<T>())
                fn(entry.sampleOffset, entry.as<T>());
    }

    std::size_t size() const noexcept { return count; }
    std::size_t capacity() const noexcept { return cap; }
    bool empty() const noexcept { return count == 0; }
    bool isOnHeap() const noexcept { return heap != nullptr; }

    EventEntry* data() noexcept { return heap != nullptr ? heap : inlineEntries; }
    EventEntry const* data() const noexcept { return heap != nullptr ? heap : inlineEntries; }
    EventEntry const& operator[](std::size_t i) const noexcept { return data()[i]; }
    EventEntry const* begin() const noexcept { return data(); }
    EventEntry const* end() const noexcept { return data() + count; }

private:
    void grow()
    {
        auto const next = (count / growthStep) * growthStep + growthStep;
        if (next <= inlineCapacity) {
            cap = next;
            return;
        }
        auto* fresh = static_cast<EventEntry*>(::operator new(next * sizeof(EventEntry), std::align_val_t{16}));
        EventEntry const* old = data();
        for (std::size_t i = 0; i < count; ++i)
            fresh[i] = old[i];
        freeHeap();
        heap = fresh;
        cap = next;
    }

    void freeHeap() noexcept
    {
        if (heap != nullptr)
            ::operator delete(heap, std::align_val_t{16});
        heap = nullptr;
        cap = inlineCapacity;
    }

    EventEntry* heap = nullptr;
    std::size_t count = 0;
    std::size_t cap = inlineCapacity;
    EventEntry inlineEntries[inlineCapacity];
};

} // namespace elem
