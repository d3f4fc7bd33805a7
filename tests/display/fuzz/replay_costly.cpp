// Display lists and filter descriptions of large counts built from any bytes: paths of up to 262,144 random
// segments for fills, strokes and clips, gradients of up to a million stops, filter graphs of up to 256 nodes
// of every kind with large parameters, paragraphs of up to 262,144 characters, and ops of the whole op
// table. Each list is played onto a 256 × 256 raster under a time limit of one second, as the player plays
// it; a list that holds on long past it is a finding (an abort, and the per-input -timeout of the options for
// one that never ends).
#include <cairo.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/PlayerFonts.h"

// fontconfig keeps the default configuration that Pango makes once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace {

using namespace tavrin::player::display;

constexpr int kSide = 256;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A count of up to 2^most, most often large.
  std::uint32_t count(int most) { return std::uint32_t(1) << (byte() % (most + 1)) | byte(); }
  float number() {
    const std::uint8_t kind = byte();
    if (kind < 160) return float(int(kind % 64) - 4);
    if (kind < 230) return float(kind) * 1000.0f;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A paragraph's description of a long text in runs of repeated parts: words, words of thousands of letters,
// hard breaks, tabs, marks and joiners, right to left, ligatures and emoji.
std::string paragraphOf(Bytes& in) {
  static constexpr const char* kParts[] = {"m", "AV", " ", "\\n", "\\t", "\u05e9", "e\\u0301", "\\u200d", "fi", "\U0001F600"};
  const std::uint32_t length = in.count(18);
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length && !in.empty()) {
    const char* part = kParts[in.byte() % std::size(kParts)];
    for (std::uint32_t i = 0, times = in.count(12); i < times && text.size() < length; ++i) text += part;
  }
  const std::uint8_t how = in.byte();
  return std::string(R"({)") + (how & 1 ? R"("direction":"rtl",)" : "") + (how & 2 ? R"("align":"center",)" : "") +
         R"("runs":[{"text":")" + text + R"(","fontSize":)" + std::to_string(1 + in.byte() % 64) +
         (how & 4 ? R"(,"letterSpacing":1.5)" : "") + "}]}";
}

// Whole-number coordinates, written without the formatting of floats: building the input stays cheap beside
// playing it, even under the sanitizers.
std::string randomPath(std::uint32_t segments, std::uint32_t seed, bool curves) {
  std::uint64_t state = seed;
  std::string data;
  data.reserve(std::size_t(segments) * 24);
  const auto next = [&] {
    state = (state * 1103515245 + 12345) % 2147483648;
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, state % kSide).ptr;
    data.push_back(' ');
    data.append(digits, end);
  };
  data += "M";
  next(), next();
  for (std::uint32_t i = 0; i < segments; ++i) {
    data += curves && i % 3 == 0 ? " C" : " L";
    for (int k = 0, n = curves && i % 3 == 0 ? 6 : 2; k < n; ++k) next();
  }
  return data + (seed % 2 ? " Z" : "");
}

// One filter node of a kind picked by the bytes, reading the node before it.
std::string filterNode(Bytes& in, std::size_t index) {
  const std::string before = std::to_string(index == 0 ? 0 : index - 1);
  const auto number = [&] { return std::to_string(in.number()); };
  switch (in.byte() % 12) {
    case 0: {
      std::string inputs;
      for (std::uint32_t k = 0, n = 1 + in.byte() % 64; k < n; ++k) inputs += (k ? "," : "") + before;
      return R"({"kind":"merge","inputs":[)" + inputs + "]}";
    }
    case 1: return R"({"kind":"blur","input":)" + before + R"(,"sigmaX":)" + number() + R"(,"sigmaY":)" + number() + "}";
    case 2:
      return R"({"kind":"morphology","input":)" + before + R"(,"operator":"dilate","radiusX":)" + number() +
             R"(,"radiusY":)" + number() + "}";
    case 3: {
      const int sx = 1 + in.byte() % 16, sy = 1 + in.byte() % 16;
      std::string kernel;
      for (int k = 0; k < sx * sy; ++k) kernel += (k ? "," : "") + std::to_string(k % 3 - 1);
      return R"({"kind":"convolve","input":)" + before + R"(,"sizeX":)" + std::to_string(sx) + R"(,"sizeY":)" +
             std::to_string(sy) + R"(,"kernel":[)" + kernel + R"(],"gain":1,"bias":0,"tileMode":"repeat"})";
    }
    case 4:
      return R"({"kind":"turbulence","noise":"fractalNoise","octaves":)" + std::to_string(in.byte()) +
             R"(,"baseFrequencyX":0.05,"baseFrequencyY":0.05,"seed":3})";
    case 5:
      return R"({"kind":"displacementMap","color":)" + before + R"(,"displacement":)" + before + R"(,"scale":)" + number() +
             R"(,"xChannel":"R","yChannel":"A"})";
    case 6:
      return R"({"kind":"lighting","input":)" + before +
             R"(,"lighting":"diffuse","color":[1,1,1,1],"surfaceScale":3,"constant":1,"light":{"kind":"distant","azimuth":45,"elevation":30}})";
    case 7:
      return R"({"kind":"dropShadow","input":)" + before + R"(,"dx":)" + number() + R"(,"dy":)" + number() +
             R"(,"sigmaX":)" + number() + R"(,"sigmaY":)" + number() + R"(,"color":[0,0,0,1]})";
    case 8:
      return R"({"kind":"tile","input":)" + before + R"(,"source":[0,0,)" + number() + "," + number() +
             R"(],"destination":[0,0,256,256]})";
    case 9: return R"({"kind":"blend","background":0,"foreground":)" + before + R"(,"mode":)" + std::to_string(in.byte() % 29) + "}";
    case 10: return R"({"kind":"offset","input":)" + before + R"(,"dx":)" + number() + R"(,"dy":)" + number() + "}";
    default: return R"({"kind":"source"})";
  }
}

std::string filterGraph(Bytes& in) {
  const std::size_t nodes = 1 + in.byte() % 256;
  std::string text = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes; ++i) text += (i ? "," : "") + filterNode(in, i);
  return text + R"(],"output":)" + std::to_string(nodes - 1) + "}";
}

std::vector<float> gradient(Bytes& in) {
  const std::uint32_t stops = in.count(20);
  std::vector<float> ops{16, float(10 + 5 * stops), float(in.byte() % 3), 0, 0, kSide, kSide, in.number(), in.number(),
                         in.number(), in.number(), float(stops)};
  ops.reserve(ops.size() + std::size_t(stops) * 5);
  for (std::uint32_t i = 0; i < stops; ++i) ops.insert(ops.end(), {float(i % 97) / 96.0f, float(i % 2), 0.5f, 0, 1});
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PlayerFonts* fonts = new PlayerFonts();
  Bytes in(data, size);
  ParagraphCache paragraphs{*fonts};
  PathCache paths;
  PathStyleCache styles;
  FilterCache filters;
  ImageCache images;
  std::vector<std::string> strings;
  std::vector<float> ops;
  const auto paint = [&] {
    ops.insert(ops.end(), {float(in.byte()) / 255, 0.5f, 0.25f, float(in.byte()) / 255, float(in.byte() % 2),
                           in.number(), float(in.byte() % 2), float(in.byte() % 30)});
  };
  for (int n = 0; n < 8 && !in.empty(); ++n) {
    const std::uint32_t choice = in.byte();
    const auto string = [&](std::string text) {
      strings.push_back(std::move(text));
      return float(strings.size() - 1);
    };
    switch (choice % 9) {
      case 0:  // a fill or stroke of a large path
        ops.insert(ops.end(), {11, 10, string(randomPath(in.count(18), in.byte(), in.byte() % 2)), float(in.byte() % 2)});
        paint();
        break;
      case 1:  // a clip path of a large path, then a rect through it
        ops.insert(ops.end(), {0, 0, 6, 3, string(randomPath(in.count(18), in.byte(), false)), float(in.byte() % 2),
                               float(in.byte() % 2), 8, 12, 0, 0, kSide, kSide});
        paint();
        ops.insert(ops.end(), {1, 0});
        break;
      case 2: {  // a gradient rect of many stops
        const std::vector<float> g = gradient(in);
        ops.insert(ops.end(), g.begin(), g.end());
        break;
      }
      case 3:  // a layer through a filter graph
        ops.insert(ops.end(), {18, 7, string(filterGraph(in)), 1, 3, 0, 0, -1, 0, 8, 12, 0, 0, kSide, kSide});
        paint();
        ops.insert(ops.end(), {1, 0});
        break;
      case 4:  // a backdrop filter
        ops.insert(ops.end(), {19, 5, string(filterGraph(in)), 0, 0, kSide, kSide, 1, 0});
        break;
      case 5:  // many translucent rects
        for (std::uint32_t i = 0, count = in.count(12); i < count; ++i) {
          ops.insert(ops.end(), {8, 12, 0, 0, kSide, kSide});
          ops.insert(ops.end(), {0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 1, float(i % 29)});
        }
        break;
      case 6: {  // an op of the table with arguments from the bytes
        const std::uint32_t opcode = in.byte() % std::uint32_t(kLayouts.size());
        if (opcode == 16) break;
        ops.push_back(float(opcode));
        ops.push_back(float(kLayouts[opcode].count));
        for (std::uint32_t i = 0; i < kLayouts[opcode].count; ++i) ops.push_back(in.number());
        break;
      }
      case 7:  // a paragraph of a long text, wrapped or not
        ops.insert(ops.end(), {13, 4, string(paragraphOf(in)), 0, 0, in.byte() % 2 ? kSide : 1e9f});
        break;
      default:  // a transform that scales what follows
        ops.insert(ops.end(), {2, 2, in.number(), in.number()});
        break;
    }
  }
  const DisplayList list{ops, strings, {}};
  if (validateDisplayList(list)) return 0;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
  // The replay's own processor time, not the clock's: a corpus replayed beside many other tests on a busy
  // machine waits for a processor, which says nothing of the replay.
  const auto cpuNow = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto start = cpuNow();
  DisplayResources resources{paths, styles, paragraphs, filters, images, nullptr, nullptr,
                             [&] { return cpuNow() - start > std::chrono::seconds(1); }};
  std::uint64_t played = 0;
  playDisplayList(list, resources, target, played);
  cairo_surface_destroy(target);
  // Past the limit by more than the slowest step allowed (the sanitizers slow it several times over), the
  // replay held on where it should have looked at the limit.
  if (cpuNow() - start > std::chrono::seconds(5)) std::abort();
  return 0;
}
