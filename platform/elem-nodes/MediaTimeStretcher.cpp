// TimeStretcher on SoundTouch: channels go in groups of a few, one SoundTouch instance each, all fed the
// same frame counts and tempo so their outputs stay frame-aligned.
//
// The library is built with fast math, and loading it turns on flush-to-zero and denormals-are-zero for
// the thread that loads it. Linked at start-up, that would change the arithmetic of the whole program
// (and of any host that loads ours); so it is opened on first use, the loading thread's mode is put back
// at once, and the few functions called directly are looked up by name. Everything else goes through
// the objects' virtual functions.
#include "elem/nodes/media/TimeStretcher.h"

#include <SoundTouch.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace elem::nodes::media {

namespace {

struct SoundTouchLibrary {
    void (*construct)(void* self) = nullptr;
    void (*setSampleRate)(void* self, unsigned rate) = nullptr;
    void (*setChannels)(void* self, unsigned channels) = nullptr;
    void (*setTempo)(void* self, double tempo) = nullptr;

    bool usable() const noexcept { return construct && setSampleRate && setChannels && setTempo; }
};

template <typename Fn>
Fn lookUp(void* library, char const* name) noexcept
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

// Control thread, first use: opens the library once for the process.
SoundTouchLibrary const& soundTouchLibrary()
{
    static SoundTouchLibrary const library = [] {
        SoundTouchLibrary found;
#if defined(__x86_64__) || defined(__i386__)
        unsigned const mode = _mm_getcsr();
#endif
        void* handle = dlopen("libSoundTouch.so.1", RTLD_NOW | RTLD_LOCAL);
#if defined(__x86_64__) || defined(__i386__)
        _mm_setcsr(mode);
#endif
        if (handle == nullptr)
            return found;
        found.construct = lookUp<void (*)(void*)>(handle, "_ZN10soundtouch10SoundTouchC1Ev");
        found.setSampleRate = lookUp<void (*)(void*, unsigned)>(handle, "_ZN10soundtouch10SoundTouch13setSampleRateEj");
        found.setChannels = lookUp<void (*)(void*, unsigned)>(handle, "_ZN10soundtouch10SoundTouch11setChannelsEj");
        found.setTempo = lookUp<void (*)(void*, double)>(handle, "_ZN10soundtouch10SoundTouch8setTempoEd");
        return found;
    }();
    return library;
}

// One SoundTouch object, made through the library's own constructor and destroyed through its virtual
// destructor.
struct SoundTouchObject {
    soundtouch::SoundTouch* object = nullptr;

    explicit SoundTouchObject(SoundTouchLibrary const& library)
    {
        void* memory = ::operator new(sizeof(soundtouch::SoundTouch));
        library.construct(memory);
        object = std::launder(static_cast<soundtouch::SoundTouch*>(memory));
    }
    ~SoundTouchObject() { delete object; }
    SoundTouchObject(SoundTouchObject const&) = delete;
    SoundTouchObject& operator=(SoundTouchObject const&) = delete;
};

// SoundTouch takes up to 16 channels, but its anti-alias filter only fewer than 16.
constexpr std::size_t kGroupChannels = 8;

}  // namespace

struct TimeStretcher::Impl {
    struct Group {
        explicit Group(SoundTouchLibrary const& library) : instance(library) {}
        SoundTouchObject instance;
        soundtouch::SoundTouch& stretch = *instance.object;
        std::size_t first = 0;
        std::size_t count = 0;
    };
    SoundTouchLibrary const* library = nullptr;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<float> interleaved;  // maxFrames * 16, reused by put and take
};

TimeStretcher::TimeStretcher(std::size_t channels, double sampleRate, std::size_t maxFramesIn)
    : impl(std::make_unique<Impl>()), channelCount(std::max<std::size_t>(1, channels)),
      frameLimit(std::max<std::size_t>(1, maxFramesIn))
{
    SoundTouchLibrary const& library = soundTouchLibrary();
    if (!library.usable())
        return;
    impl->library = &library;
    auto const rate = static_cast<unsigned>(std::clamp(std::lround(sampleRate), 1000L, 384000L));
    for (std::size_t first = 0; first < channelCount; first += kGroupChannels) {
        auto group = std::make_unique<Impl::Group>(library);
        group->first = first;
        group->count = std::min(kGroupChannels, channelCount - first);
        library.setSampleRate(&group->stretch, rate);
        library.setChannels(&group->stretch, static_cast<unsigned>(group->count));
        impl->groups.push_back(std::move(group));
    }
    // Input frames per put, times the most output frames a put can make at the slowest tempo.
    impl->interleaved.resize(frameLimit * kGroupChannels * 2);
    // Grow every internal buffer here, so the rendering thread never has to: the input side is largest at
    // the fastest tempo (a sequence skips the most input), the output side at the slowest (the longest
    // sequences). Feeding as a player does (a put whenever nothing is ready, then take what is), two
    // sequences at each end reach both sizes.
    std::vector<float> silence(frameLimit, 0.0f);
    std::vector<float const*> in(channelCount, silence.data());
    std::vector<float> sink(2 * frameLimit);
    std::vector<float*> out(channelCount, sink.data());
    for (double tempo : {kMaxTempo, kMinTempo}) {
        setTempo(tempo);
        int bursts = 0;
        for (int puts = 0; puts < 8192 && bursts < 2; ++puts) {
            put(in.data(), frameLimit);
            bool any = false;
            while (take(out.data(), 2 * frameLimit) > 0)
                any = true;
            bursts += any ? 1 : 0;
        }
        clear();
    }
    setTempo(1.0);
}

TimeStretcher::~TimeStretcher() = default;

bool TimeStretcher::usable() const noexcept { return !impl->groups.empty(); }

void TimeStretcher::clear() noexcept
{
    for (auto& group : impl->groups)
        group->stretch.clear();
}

void TimeStretcher::setTempo(double tempo) noexcept
{
    double const clamped = std::isfinite(tempo) ? std::clamp(tempo, kMinTempo, kMaxTempo) : 1.0;
    for (auto& group : impl->groups)
        impl->library->setTempo(&group->stretch, clamped);
}

void TimeStretcher::put(float const* const* in, std::size_t frames) noexcept
{
    frames = std::min(frames, frameLimit);
    float* buffer = impl->interleaved.data();
    for (auto& group : impl->groups) {
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < group->count; ++c)
                buffer[f * group->count + c] = in[group->first + c][f];
        group->stretch.putSamples(buffer, static_cast<unsigned>(frames));
    }
}

std::size_t TimeStretcher::available() const noexcept
{
    if (impl->groups.empty())
        return 0;
    std::size_t ready = static_cast<std::size_t>(-1);
    for (auto const& group : impl->groups)
        ready = std::min<std::size_t>(ready, group->stretch.numSamples());
    return ready;
}

std::size_t TimeStretcher::take(float* const* out, std::size_t frames) noexcept
{
    frames = std::min({frames, available(), impl->interleaved.size() / kGroupChannels});
    float* buffer = impl->interleaved.data();
    for (auto& group : impl->groups) {
        auto const got = group->stretch.receiveSamples(buffer, static_cast<unsigned>(frames));
        for (std::size_t f = 0; f < got; ++f)
            for (std::size_t c = 0; c < group->count; ++c)
                out[group->first + c][f] = buffer[f * group->count + c];
    }
    return frames;
}

}  // namespace elem::nodes::media
