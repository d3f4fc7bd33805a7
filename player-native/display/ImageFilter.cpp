/*
 * Builds graphs of image filters and runs them over a source image for a clip rectangle. The
 * factories in ImageFilters fill nodes whose parameters are read back by position, and a null
 * input stands for the source. GraphRun lists the nodes with inputs ahead of their consumers,
 * walks that list backwards to work out which area each node must supply, then forwards to compute
 * the pixels. inputNeed and evaluate must agree on how far a filter reads, or pixels go missing at
 * the edges. A cost meter, when given, can stop the run, which then yields an empty image.
 */
#include "display/ImageFilter.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "display/FilterKernels.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {
namespace {

using Kind = ImageFilter::Kind;

// The crop is widened to whole pixels here, so the run deals in integer rectangles.
std::shared_ptr<ImageFilter> make(Kind kind, std::vector<ImageFilterRef> inputs, const CropRect& crop) {
  auto node = std::make_shared<ImageFilter>();
  node->kind = kind;
  node->inputs = std::move(inputs);
  if (crop) node->crop = crop->roundOut();
  return node;
}

// Under the default rounding mode halves go to the even number: 2.5 gives 2 and 3.5 gives 4. The
// bounds keep a huge or infinite shift within what the cast can hold.
std::int64_t roundedShift(float v) {
  return static_cast<std::int64_t>(std::clamp(std::nearbyint(double(v)), -2e9, 2e9));
}

// Negative radii become 0. inputNeed and evaluate both go through here, so the area requested
// matches the radius applied.
std::int64_t morphologyRadius(float r) {
  return static_cast<std::int64_t>(std::clamp(std::nearbyint(double(r)), 0.0, double(kMaxMorphologyRadius)));
}

// Folds v into the range with every second copy reversed. For start 0 and size 4, the positions 3,
// 4, 5 give 3, 3, 2, and -1 gives 0. size must be above zero.
std::int64_t mirror(std::int64_t v, std::int64_t start, std::int64_t size) {
  std::int64_t m = (v - start) % (2 * size);
  // The remainder takes the sign of v - start, so negative ones are moved up by one period.
  if (m < 0) m += 2 * size;
  return start + (m < size ? m : 2 * size - 1 - m);
}
// Wraps v into the range: with start 10 and size 4, -1 leaves remainder -3, which becomes 1 and
// gives 11. size must be above zero.
std::int64_t repeat(std::int64_t v, std::int64_t start, std::int64_t size) {
  std::int64_t m = (v - start) % size;
  if (m < 0) m += size;
  return start + m;
}

// Premultiplied source-over in integers, rounded to nearest. For a top channel of 100 at alpha 128
// over 200, keep is 127 and the result is 100 + 25527 / 255 = 200.
inline __attribute__((always_inline)) Rgba8 over(Rgba8 top, Rgba8 below) {
  if (top.a == 255) return top;
  // Alpha 0 alone is not enough to skip the top: a pixel with colour but no alpha still adds its
  // light through mix, where the sum is capped at 255.
  if (top.a == 0 && top == Rgba8{}) return below;
  const int keep = 255 - top.a;
  const auto mix = [&](int t, int b) { return static_cast<std::uint8_t>(std::min(255, t + (b * keep + 127) / 255)); };
  return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), mix(top.a, below.a)};
}

Rgba8 premultipliedColor(const Color4f& c) {
  const float a = std::clamp(c[3], 0.0f, 1.0f);
  const auto unit = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  return toRgba8({unit(c[0]) * a, unit(c[1]) * a, unit(c[2]) * a, a});
}

// A drop shadow whose offset or blur is not a number has no shadow to draw: only its input shows.
bool shadowless(const ImageFilter& n) {
  return std::isnan(n.params[0]) || std::isnan(n.params[1]) || std::isnan(n.params[2]) || std::isnan(n.params[3]);
}

// Such a filter colours pixels that the input does not hold, so its result has to fill the whole
// area.
bool affectsTransparentBlack(const ColorFilter& filter) { return !(filter.apply(Rgba8{}) == Rgba8{}); }

// row(y) is indexed by absolute x, which is why the left edge is added on both sides of the copy.
FilterImage copyArea(const FilterImage& input, const IRect& area) {
  FilterImage out(input.bounds.intersect(area));
  for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
    std::memcpy(out.row(y) + out.bounds.left, input.row(y) + out.bounds.left,
                static_cast<std::size_t>(out.bounds.width()) * sizeof(Rgba8));
  return out;
}

// The pixel at (x, y) comes from (x - dx, y - dy): with dx 10, output column 30 reads input column
// 20. Intersecting the moved bounds with area keeps those reads inside the input.
FilterImage translated(const FilterImage& input, std::int64_t dx, std::int64_t dy, const IRect& area) {
  FilterImage out(input.bounds.translate(dx, dy).intersect(area));
  for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
    std::memcpy(out.row(y) + out.bounds.left, input.row(y - dy) + (out.bounds.left - dx),
                static_cast<std::size_t>(out.bounds.width()) * sizeof(Rgba8));
  return out;
}

// Two inputs combined pixel by pixel over area.
template <typename Combine>
FilterImage combine(const FilterImage& background, const FilterImage& foreground, const IRect& area, Combine f) {
  // The result covers area in full, so callers pick an area outside which f would give nothing.
  FilterImage out(area);
  const IRect both = background.bounds.intersect(foreground.bounds).intersect(area);
  for (std::int64_t y = area.top; y < area.bottom; ++y) {
    Rgba8* row = out.row(y);
    const bool inside = y >= both.top && y < both.bottom;
    for (std::int64_t x = area.left; x < area.right; ++x) {
      // Where both inputs have pixels, read their rows directly.
      if (inside && x >= both.left && x < both.right) {
        row[x] = f(background.row(y)[x], foreground.row(y)[x]);
      } else {
        row[x] = f(background.at(x, y), foreground.at(x, y));
      }
    }
  }
  return out;
}

// Blends the four pixels around (u, v) in premultiplied form. limit must not be empty, since its
// last column and row serve as upper bounds.
Rgba8 sampleBilinear(const FilterImage& image, const IRect& limit, double u, double v) {
  // Pixel centres lie at halves: u = 10.5 gives fx = 10 and reads column 10 alone, while u = 11
  // gives 10.5 and mixes columns 10 and 11 equally.
  const double fx = u - 0.5, fy = v - 0.5;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const double tx = fx - x0, ty = fy - y0;
  // Limited in floating point first: a source rect of huge or infinite size maps far off (or to NaN).
  const auto index = [](double v, std::int64_t lo, std::int64_t hi) {
    return std::isnan(v) ? lo : static_cast<std::int64_t>(std::clamp(v, double(lo), double(hi)));
  };
  const auto at = [&](double x, double y) {
    // Indexes are held inside limit, so edge pixels repeat and neighbours outside the source rect
    // do not bleed in.
    return toFloats(image.at(index(x, limit.left, limit.right - 1), index(y, limit.top, limit.bottom - 1)));
  };
  const auto p00 = at(x0, y0), p10 = at(x0 + 1, y0), p01 = at(x0, y0 + 1), p11 = at(x0 + 1, y0 + 1);
  std::array<float, 4> c{};
  for (std::size_t i = 0; i < 4; ++i)
    c[i] = static_cast<float>((p00[i] * (1 - tx) + p10[i] * tx) * (1 - ty) + (p01[i] * (1 - tx) + p11[i] * tx) * ty);
  return toRgba8(c);
}

// Colour filters that treat each channel on its own (tables, gamma) as lookups by (alpha, channel), made
// when the image is large enough to pay for them.
struct ChannelTables {
  bool ready = false;
  std::vector<std::uint8_t> red, green, blue;
  std::array<std::uint8_t, 256> alpha{};

  ChannelTables(const ColorFilter& filter, std::size_t pixels) {
    if (filter.kind != ColorFilter::Kind::Table && filter.kind != ColorFilter::Kind::SrgbToLinear &&
        filter.kind != ColorFilter::Kind::LinearToSrgb)
      return;
    // Filling the tables takes 65536 filter calls, so they start at 262144 pixels, such as 512 by
    // 512. Below that ready stays false and the tables stay empty, so apply must not be called.
    if (pixels < 4 * 65536) return;
    red.resize(65536);
    green.resize(65536);
    blue.resize(65536);
    for (int a = 0; a < 256; ++a)
      for (int c = 0; c < 256; ++c) {
        const auto v = static_cast<std::uint8_t>(c);
        // One call fills three tables, because each output channel depends on its own input and
        // alpha alone. Channel values above alpha are included, so any byte pair is a valid index.
        const Rgba8 r = filter.apply({v, v, v, static_cast<std::uint8_t>(a)});
        const std::size_t at = static_cast<std::size_t>(a * 256 + c);
        red[at] = r.r;
        green[at] = r.g;
        blue[at] = r.b;
        // Written again for each c; this relies on the output alpha not depending on colour.
        alpha[static_cast<std::size_t>(a)] = r.a;
      }
    ready = true;
  }
  Rgba8 apply(Rgba8 p) const {
    const std::size_t row = std::size_t{p.a} * 256;
    return {red[row + p.r], green[row + p.g], blue[row + p.b], alpha[p.a]};
  }
};

// One node of the graph being run: its inputs as step numbers (-1 the source), what its consumers need of
// it, and its result while a consumer still waits for it.
struct Step {
  const ImageFilter* node = nullptr;
  std::vector<int> inputs;
  // The union of what the consumers asked for, before the node's own crop is applied.
  IRect need;
  // Counts uses, not distinct consumers: a node that takes the same input twice adds two, and run
  // takes two off again.
  int consumers = 0;
  FilterImage result;
};

// Serves one run: the steps and their results are used up by it. The source is held by reference
// and must outlive the object.
class GraphRun {
 public:
  GraphRun(const FilterImage& source, const IRect& clip, CostMeter* meter) : source_(source), meter_(meter) {
    // Limits how far any input is computed: a 300 by 200 clip gets 300 pixels on each side, so 900
    // by 800. Without it a huge blur or shift could ask for an enormous image.
    const std::int64_t margin = std::max(clip.width(), clip.height());
    work_ = clip.outset(margin, margin);
  }

  FilterImage run(const ImageFilter* root, const IRect& clip, FilterRunStats* stats) {
    // root must not be null. It is appended after everything it depends on, so its step is the
    // last one.
    add(root);
    steps_.back().need = clip;
    // Going backwards visits each consumer before its inputs, so a step's need is complete by the
    // time it is passed on.
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) request(*s);
    std::uint64_t alive = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      Step& step = steps_[i];
      // Charged before the pixels are made, so a run out of allowance does not start the node.
      if (charge(std::uint64_t(pixelsOf(area(step))) * std::max<std::size_t>(1, step.inputs.size()))) return FilterImage{};
      step.result = evaluateInStrips(step);
      // evaluate can be stopped from within and return an empty image, which must not be taken for
      // a result.
      if (stopped()) return FilterImage{};
      // Counted before the inputs are released, because a node and its inputs are in memory
      // together.
      alive += step.result.pixels.size();
      if (stats) {
        ++stats->nodesComputed;
        stats->peakPixels = std::max<std::uint64_t>(stats->peakPixels, alive);
      }
      for (int input : step.inputs)
        if (input >= 0 && --steps_[static_cast<std::size_t>(input)].consumers == 0) {
          alive -= steps_[static_cast<std::size_t>(input)].result.pixels.size();
          steps_[static_cast<std::size_t>(input)].result = FilterImage{};
        }
    }
    return std::move(steps_.back().result);
  }

 private:
  // True means stop; without a meter the run goes to its end.
  bool charge(std::uint64_t units) { return meter_ && meter_->charge(units); }

  // The work of one pixel of kinds that read a neighbourhood of each input pixel; 0 for the others.
  static std::uint64_t neighbourhoodCost(const ImageFilter& n) {
    switch (n.kind) {
      case Kind::Convolution: return std::uint64_t(n.kernelGeometry[0]) * std::uint64_t(n.kernelGeometry[1]);
      case Kind::Lighting: return 16;
      case Kind::Displacement: return 8;
      default: return 0;
    }
  }

  // A neighbourhood kind over a large area is computed in strips of rows whose pixels each cost a few looks at
  // the limit's worth of work, so no node holds on for long past it; every other kind at once.
  FilterImage evaluateInStrips(const Step& step) {
    const std::uint64_t cost = neighbourhoodCost(*step.node);
    const IRect whole = area(step);
    constexpr std::uint64_t kStripUnits = CostMeter::kUnitsPerLook * 4;
    // Without a meter there is nothing to look at between strips, so the area is computed whole.
    if (!meter_ || cost == 0 || whole.empty() || pixelsOf(whole) * cost <= kStripUnits) return evaluate(step);
    const std::uint64_t rowCost = std::uint64_t(whole.width()) * cost;
    // A row that costs more than a whole strip's units still makes a strip of one row, so the loop
    // moves on.
    const auto rows = std::int64_t(std::max<std::uint64_t>(1, kStripUnits / rowCost));
    std::vector<FilterImage> strips;
    IRect bounds;
    for (std::int64_t top = whole.top; top < whole.bottom; top += rows) {
      // A copy of the step with a narrower need; the input numbers are the same, so it reads the
      // same finished results. This works because a row of these kinds depends on the inputs and
      // not on other output rows.
      const Step strip{step.node, step.inputs, IRect{whole.left, top, whole.right, std::min(whole.bottom, top + rows)}, 0, {}};
      strips.push_back(evaluate(strip));
      // A strip may come back smaller than asked, so the joined image takes the bounds the strips
      // really have.
      bounds = bounds.unite(strips.back().bounds);
      // Comes on top of the per-pixel charge that run made for the node. The empty image is
      // dropped there, once stopped() is seen.
      if (charge(pixelsOf(strip.need) * cost)) return FilterImage{};
    }
    FilterImage out(bounds);
    for (const FilterImage& part : strips)
      for (std::int64_t y = part.bounds.top; y < part.bounds.bottom; ++y)
        std::copy(part.row(y) + part.bounds.left, part.row(y) + part.bounds.right, out.row(y) + part.bounds.left);
    return out;
  }
  bool stopped() const { return meter_ && meter_->hasStopped(); }

  // Numbers a node after its inputs, depth first. The graph must have no cycles, as a node enters
  // index_ only once its inputs are done.
  int add(const ImageFilter* node) {
    if (!node) return -1;
    // A node shared by several consumers gets one step and is computed once.
    if (const auto found = index_.find(node); found != index_.end()) return found->second;
    std::vector<int> inputs;
    for (const ImageFilterRef& input : node->inputs) inputs.push_back(add(input.get()));
    // Reached on the first visit to the node only, so each use is counted once.
    for (int input : inputs)
      if (input >= 0) ++steps_[static_cast<std::size_t>(input)].consumers;
    steps_.push_back(Step{node, std::move(inputs), {}, 0, {}});
    const int position = static_cast<int>(steps_.size() - 1);
    index_.emplace(node, position);
    return position;
  }

  // Used for requests, charges and evaluation alike, so a cropped node neither asks for nor
  // computes anything outside its crop.
  IRect area(const Step& step) const {
    return step.node->crop ? step.need.intersect(*step.node->crop) : step.need;
  }

  // What the step needs of its k-th input to make its own need.
  IRect inputNeed(const Step& step, std::size_t k) const {
    const ImageFilter& n = *step.node;
    const IRect a = area(step);
    if (a.empty()) return {};
    switch (n.kind) {
      case Kind::Crop: {
        const IRect rect = n.sourceRect.roundOut();
        // Decal shows nothing outside the rect, so the visible part is enough. The other modes can
        // bring any pixel of the rect into view.
        return n.tileMode == TileMode::Decal ? a.intersect(rect) : rect;
      }
      case Kind::Blur: return a.outset(blurReach(n.params[0]), blurReach(n.params[1]));
      // Looks back along the shift: moved right by 10, an area from 0 to 100 needs the input from
      // -10 to 90.
      case Kind::Offset: return a.translate(-roundedShift(n.params[0]), -roundedShift(n.params[1]));
      case Kind::DropShadow:
        if (shadowless(n)) return a;
        // The plain area is needed for the input drawn on top, the shifted and widened one for the
        // shadow under it.
        return a.unite(a.translate(-roundedShift(n.params[0]), -roundedShift(n.params[1]))
                           .outset(blurReach(n.params[2]), blurReach(n.params[3])));
      case Kind::Dilate:
      case Kind::Erode: return a.outset(morphologyRadius(n.params[0]), morphologyRadius(n.params[1]));
      case Kind::Displacement: {
        // Input 0 is the displacement map, read at the output pixel itself; the colours in input 1
        // are read from a distance.
        if (k == 0) return a;
        // A channel can shift by up to half the scale either way: scale 20 gives 10, plus one
        // pixel of slack, 11. The cap keeps a huge scale within the cast.
        const auto reach = static_cast<std::int64_t>(std::min(std::ceil(std::fabs(double(n.params[0])) / 2) + 1, 2e9));
        return a.outset(reach, reach);
      }
      case Kind::Convolution: {
        const auto [sizeX, sizeY, offsetX, offsetY] = n.kernelGeometry;
        // A 3 by 3 kernel with offset 1 needs one more pixel on each side; one 5 wide with offset
        // 0 needs none on the left and 4 on the right.
        return IRect::clamped({a.left - offsetX, a.top - offsetY, a.right + sizeX - 1 - offsetX, a.bottom + sizeY - 1 - offsetY});
      }
      case Kind::Lighting: return a.outset(1, 1);
      // Any output pixel may fall on any pixel of the tile, so all of it is needed whatever the
      // area.
      case Kind::Tile: return n.sourceRect.roundOut();
      default: return a;
    }
  }

  void request(Step& step) {
    for (std::size_t k = 0; k < step.inputs.size(); ++k) {
      // The source is already there in full, so nothing is asked of it.
      if (step.inputs[k] < 0) continue;
      Step& input = steps_[static_cast<std::size_t>(step.inputs[k])];
      // Consumers with different needs share one result, so the areas are united; work_ bounds
      // each request first.
      input.need = input.need.unite(inputNeed(step, k).intersect(work_));
    }
  }

  // A null or absent input reads the source. The reference stays valid because steps_ no longer
  // grows once evaluation starts.
  const FilterImage& input(const Step& step, std::size_t k) const {
    if (k >= step.inputs.size() || step.inputs[k] < 0) return source_;
    return steps_[static_cast<std::size_t>(step.inputs[k])].result;
  }

  // The result may be smaller than the area asked for; consumers treat what lies outside its
  // bounds as transparent. The inputs must have been computed and not yet released.
  FilterImage evaluate(const Step& step) {
    const ImageFilter& n = *step.node;
    const IRect a = area(step);
    if (a.empty()) return FilterImage{};
    switch (n.kind) {
      case Kind::Empty: return FilterImage{};
      case Kind::ColorFilter: {
        const FilterImage& in = input(step, 0);
        // A filter that leaves transparent pixels alone can stay within the input's bounds, which
        // saves the empty surroundings.
        FilterImage out(affectsTransparentBlack(n.colorFilter) ? a : in.bounds.intersect(a));
        const ChannelTables tables(n.colorFilter, out.pixels.size());
        // Computed once, as every pixel outside the input gets this same colour.
        const Rgba8 transparent = n.colorFilter.apply(Rgba8{});
        for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y) {
          Rgba8* row = out.row(y);
          const bool inside = y >= in.bounds.top && y < in.bounds.bottom;
          for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
            if (!inside || x < in.bounds.left || x >= in.bounds.right) {
              row[x] = transparent;
              continue;
            }
            const Rgba8 p = in.row(y)[x];
            row[x] = tables.ready ? tables.apply(p) : n.colorFilter.apply(p);
          }
        }
        return out;
      }
      case Kind::Shader: {
        if (n.shader.kind == Shader::Kind::Noise) return noiseImage(n.shader.noise, a);
        const Rgba8 color = premultipliedColor(n.shader.color);
        // A fully transparent colour paints nothing, so no pixels are allocated.
        if (color.a == 0 && color == Rgba8{}) return FilterImage{};
        FilterImage out(a);
        std::fill(out.pixels.begin(), out.pixels.end(), color);
        return out;
      }
      case Kind::Crop: {
        const FilterImage& in = input(step, 0);
        const IRect rect = n.sourceRect.roundOut();
        if (n.tileMode == TileMode::Decal) return copyArea(in, rect.intersect(a));
        // Nothing to tile gives nothing. Past this line rect is not empty, which the clamps and
        // the divisions by its width and height depend on.
        if (rect.intersect(in.bounds).empty()) return FilterImage{};
        // Clamp, repeat and mirror paint outside the rect too, so the whole area is filled.
        FilterImage out(a);
        for (std::int64_t y = a.top; y < a.bottom; ++y)
          for (std::int64_t x = a.left; x < a.right; ++x) {
            std::int64_t sx = x, sy = y;
            if (n.tileMode == TileMode::Clamp) {
              sx = std::clamp(x, rect.left, rect.right - 1);
              sy = std::clamp(y, rect.top, rect.bottom - 1);
            } else if (n.tileMode == TileMode::Repeat) {
              sx = repeat(x, rect.left, rect.width());
              sy = repeat(y, rect.top, rect.height());
            } else {
              sx = mirror(x, rect.left, rect.width());
              sy = mirror(y, rect.top, rect.height());
            }
            out.at(x, y) = in.at(sx, sy);
          }
        return out;
      }
      case Kind::Blur: return blurImage(input(step, 0), n.params[0], n.params[1], a);
      case Kind::Offset:
        return translated(input(step, 0), roundedShift(n.params[0]), roundedShift(n.params[1]), a);
      case Kind::Merge: {
        IRect bounds;
        // The union of the inputs bounds the result, as merging cannot colour a pixel that none of
        // them holds.
        for (std::size_t k = 0; k < step.inputs.size(); ++k) bounds = bounds.unite(input(step, k).bounds);
        FilterImage out(bounds.intersect(a));
        for (std::size_t k = 0; k < step.inputs.size(); ++k) {
          const FilterImage& in = input(step, k);
          const IRect part = in.bounds.intersect(out.bounds);
          // Charged per input on the part it really covers, so a long list can stop between two
          // inputs.
          if (charge(pixelsOf(part))) return FilterImage{};
          for (std::int64_t y = part.top; y < part.bottom; ++y) {
            const Rgba8* from = in.row(y);
            Rgba8* to = out.row(y);
            // Inputs are laid down in list order, so later ones end up on top.
            for (std::int64_t x = part.left; x < part.right; ++x) to[x] = over(from[x], to[x]);
          }
        }
        return out;
      }
      case Kind::Blend: {
        const FilterImage &background = input(step, 0), &foreground = input(step, 1);
        // combine hands over the background first, while blendPixel is given the foreground first,
        // hence the swap of d and s.
        return combine(background, foreground, background.bounds.unite(foreground.bounds).intersect(a),
                       [&](Rgba8 d, Rgba8 s) { return toRgba8(blendPixel(n.blendMode, toFloats(s), toFloats(d))); });
      }
      case Kind::Arithmetic: {
        const FilterImage &background = input(step, 0), &foreground = input(step, 1);
        const float k1 = n.params[0], k2 = n.params[1], k3 = n.params[2], k4 = n.params[3];
        // Where both inputs are transparent the formula leaves k4. With k4 at 0.25 those pixels
        // become 0.25 and the whole area must be filled; at zero or below they clamp to nothing.
        const IRect bounds = k4 > 0 ? a : background.bounds.unite(foreground.bounds).intersect(a);
        return combine(background, foreground, bounds, [&](Rgba8 dp, Rgba8 sp) {
          const auto s = toFloats(sp), d = toFloats(dp);
          std::array<float, 4> c{};
          for (std::size_t i = 0; i < 4; ++i) c[i] = std::clamp(k1 * s[i] * d[i] + k2 * s[i] + k3 * d[i] + k4, 0.0f, 1.0f);
          // Keeps colour at or below alpha, as premultiplied pixels need: red 0.8 with alpha 0.5
          // becomes 0.5.
          if (n.flag)
            for (std::size_t i = 0; i < 3; ++i) c[i] = std::min(c[i], c[3]);
          return toRgba8(c);
        });
      }
      case Kind::DropShadow: {
        const FilterImage& in = input(step, 0);
        if (shadowless(n)) return copyArea(in, a);
        const std::int64_t dx = roundedShift(n.params[0]), dy = roundedShift(n.params[1]);
        // Blurred over the area shifted back, so that the later move brings the shadow onto a.
        FilterImage shadow = blurImage(in, n.params[2], n.params[3], a.translate(-dx, -dy));
        const Rgba8 tint = premultipliedColor(n.color);
        for (Rgba8& p : shadow.pixels) {
          // Only the blurred alpha counts; the input's colours are replaced by the tint. A tint
          // channel of 200 at alpha 128 gives (25600 + 127) / 255 = 100.
          const int alpha = p.a;
          const auto scale = [&](int c) { return static_cast<std::uint8_t>((c * alpha + 127) / 255); };
          p = {scale(tint.r), scale(tint.g), scale(tint.b), scale(tint.a)};
        }
        const FilterImage moved = translated(shadow, dx, dy, a);
        // The shadow and the input may lie apart, so the result spans both.
        FilterImage out(moved.bounds.unite(in.bounds).intersect(a));
        for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
          for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) out.at(x, y) = over(in.at(x, y), moved.at(x, y));
        return out;
      }
      case Kind::Dilate:
      case Kind::Erode:
        return morphologyImage(input(step, 0), morphologyRadius(n.params[0]), morphologyRadius(n.params[1]),
                               n.kind == Kind::Dilate, a);
      // The node keeps the map first and the colours second; the function takes them the other way
      // round.
      case Kind::Displacement: return displacementImage(n, input(step, 1), input(step, 0), a);
      case Kind::Convolution: return convolveImage(n, input(step, 0), a);
      case Kind::Lighting: return lightingImage(n, input(step, 0), a);
      case Kind::Tile: {
        const FilterImage& in = input(step, 0);
        const IRect source = n.sourceRect.roundOut();
        // repeat divides by the width and height, so an empty tile has to leave here.
        if (source.empty()) return FilterImage{};
        FilterImage out(n.destinationRect.roundOut().intersect(a));
        for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
          for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x)
            out.at(x, y) = in.at(repeat(x, source.left, source.width()), repeat(y, source.top, source.height()));
        return out;
      }
      case Kind::Image: {
        if (!n.image || n.image->empty()) return FilterImage{};
        const FilterRect &src = n.sourceRect, &dst = n.destinationRect;
        // Samples stay within both the source rect and the pixels the image has.
        const IRect limit = src.roundOut().intersect(n.image->bounds);
        // Written as a negated comparison so that a size that is not a number is refused as well.
        if (limit.empty() || !(dst.width > 0) || !(dst.height > 0)) return FilterImage{};
        FilterImage out(dst.roundOut().intersect(a));
        for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
          for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Rounding out adds border pixels. One is painted only if its centre lies in the rect:
            // with dst.x at 0.6, column 0 has its centre at 0.5 and stays transparent.
            if (cx < dst.x || cy < dst.y || cx >= double(dst.x) + dst.width || cy >= double(dst.y) + dst.height) continue;
            // Maps the centre in proportion: a source 50 wide shown 100 wide, both from 0, takes
            // 10.5 to 5.25.
            const double u = src.x + (cx - dst.x) * src.width / dst.width;
            const double v = src.y + (cy - dst.y) * src.height / dst.height;
            out.at(x, y) = sampleBilinear(*n.image, limit, u, v);
          }
        return out;
      }
    }
    return FilterImage{};
  }

  // Emptiness is tested first, since a negative side would turn into a huge unsigned number.
  static std::uint64_t pixelsOf(const IRect& r) { return r.empty() ? 0 : std::uint64_t(r.width()) * std::uint64_t(r.height()); }

  const FilterImage& source_;
  CostMeter* meter_;
  IRect work_;
  std::vector<Step> steps_;
  std::unordered_map<const ImageFilter*, int> index_;
};

}  // namespace

namespace ImageFilters {

ImageFilterRef Empty() { return make(Kind::Empty, {}, {}); }

ImageFilterRef ColorFilter(const display::ColorFilter& filter, ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::ColorFilter, {std::move(input)}, crop);
  node->colorFilter = filter;
  return node;
}

ImageFilterRef Shader(const display::Shader& shader, const CropRect& crop) {
  auto node = make(Kind::Shader, {}, crop);
  node->shader = shader;
  return node;
}

// The rect goes into sourceRect and not into the node's crop, because every mode but Decal paints
// beyond it.
ImageFilterRef Crop(const FilterRect& rect, TileMode mode, ImageFilterRef input) {
  auto node = make(Kind::Crop, {std::move(input)}, {});
  node->sourceRect = rect;
  node->tileMode = mode;
  return node;
}

// The params order set by these factories is the one inputNeed and evaluate read by index: here X
// at 0 and Y at 1.
ImageFilterRef Blur(float sigmaX, float sigmaY, TileMode, ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::Blur, {std::move(input)}, crop);
  node->params = {sigmaX, sigmaY};
  return node;
}

ImageFilterRef Offset(float dx, float dy, ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::Offset, {std::move(input)}, crop);
  node->params = {dx, dy};
  return node;
}

// A null entry in the list merges the source itself.
ImageFilterRef Merge(std::vector<ImageFilterRef> inputs, const CropRect& crop) {
  return make(Kind::Merge, std::move(inputs), crop);
}

ImageFilterRef Blend(BlendMode mode, ImageFilterRef background, ImageFilterRef foreground, const CropRect& crop) {
  auto node = make(Kind::Blend, {std::move(background), std::move(foreground)}, crop);
  node->blendMode = mode;
  return node;
}

ImageFilterRef Arithmetic(float k1, float k2, float k3, float k4, bool enforcePremultipliedColor,
                          ImageFilterRef background, ImageFilterRef foreground, const CropRect& crop) {
  auto node = make(Kind::Arithmetic, {std::move(background), std::move(foreground)}, crop);
  node->params = {k1, k2, k3, k4};
  node->flag = enforcePremultipliedColor;
  return node;
}

// params holds the shift at 0 and 1 and the blur at 2 and 3; shadowless tests these same four.
ImageFilterRef DropShadow(float dx, float dy, float sigmaX, float sigmaY, const Color4f& color, ImageFilterRef input,
                          const CropRect& crop) {
  auto node = make(Kind::DropShadow, {std::move(input)}, crop);
  node->params = {dx, dy, sigmaX, sigmaY};
  node->color = color;
  return node;
}

ImageFilterRef Dilate(float radiusX, float radiusY, ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::Dilate, {std::move(input)}, crop);
  node->params = {radiusX, radiusY};
  return node;
}

ImageFilterRef Erode(float radiusX, float radiusY, ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::Erode, {std::move(input)}, crop);
  node->params = {radiusX, radiusY};
  return node;
}

// The map must stay input 0 and the colours input 1, since inputNeed asks for a wider area by that
// position.
ImageFilterRef DisplacementMap(ColorChannel xChannel, ColorChannel yChannel, float scale, ImageFilterRef displacement,
                               ImageFilterRef color, const CropRect& crop) {
  auto node = make(Kind::Displacement, {std::move(displacement), std::move(color)}, crop);
  node->xChannel = xChannel;
  node->yChannel = yChannel;
  node->params = {scale};
  return node;
}

ImageFilterRef MatrixConvolution(int sizeX, int sizeY, const std::vector<float>& kernel, float gain, float bias,
                                 int offsetX, int offsetY, TileMode mode, bool convolveAlpha, ImageFilterRef input,
                                 const CropRect& crop) {
  // A 3 by 3 kernel needs exactly 9 values and offsets from 0 to 2. Anything else returns null,
  // and since null means the source elsewhere, callers have to check for it before using the
  // result as an input.
  if (sizeX < 1 || sizeY < 1 || kernel.size() != static_cast<std::size_t>(sizeX) * static_cast<std::size_t>(sizeY) ||
      offsetX < 0 || offsetX >= sizeX || offsetY < 0 || offsetY >= sizeY)
    return nullptr;
  auto node = make(Kind::Convolution, {std::move(input)}, crop);
  node->kernel = kernel;
  node->kernelGeometry = {sizeX, sizeY, offsetX, offsetY};
  node->params = {gain, bias};
  // Mirror is carried out as Decal; the other modes are kept.
  node->tileMode = mode == TileMode::Mirror ? TileMode::Decal : mode;
  node->flag = convolveAlpha;
  return node;
}

ImageFilterRef LitDiffuse(const LightSource& light, float surfaceScale, float kd, ImageFilterRef input,
                          const CropRect& crop) {
  auto node = make(Kind::Lighting, {std::move(input)}, crop);
  node->light = light;
  node->params = {surfaceScale, kd};
  return node;
}

ImageFilterRef LitSpecular(const LightSource& light, float surfaceScale, float ks, float shininess,
                           ImageFilterRef input, const CropRect& crop) {
  auto node = make(Kind::Lighting, {std::move(input)}, crop);
  node->light = light;
  node->params = {surfaceScale, ks, shininess};
  // Tells specular from diffuse light, which share one kind; LitDiffuse leaves the flag at its
  // default.
  node->flag = true;
  return node;
}

ImageFilterRef Tile(const FilterRect& source, const FilterRect& destination, ImageFilterRef input) {
  auto node = make(Kind::Tile, {std::move(input)}, {});
  node->sourceRect = source;
  node->destinationRect = destination;
  return node;
}

// A leaf that draws its own picture and does not read the source. It shares ownership of the
// image, and a null or empty one draws nothing.
ImageFilterRef Image(std::shared_ptr<const FilterImage> image, const FilterRect& source,
                     const FilterRect& destination) {
  auto node = make(Kind::Image, {}, {});
  node->image = std::move(image);
  node->sourceRect = source;
  node->destinationRect = destination;
  return node;
}

}  // namespace ImageFilters

FilterImage applyImageFilter(const ImageFilterRef& filter, const FilterImage& source, const IRect& clip,
                             FilterRunStats* stats, CostMeter* meter) {
  // No filter means the source cut to the clip; nothing is charged and stats stay untouched.
  if (!filter) return copyArea(source, clip);
  // A stopped run and a filter that draws nothing both give an empty image, so a caller that must
  // tell them apart asks the meter.
  return GraphRun(source, clip, meter).run(filter.get(), clip, stats);
}

}  // namespace tavrin::player::display
