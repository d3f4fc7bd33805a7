/*
 * Turns the text of a filter description into one image filter and keeps the result under that
 * text. FilterCache::get answers from the cache when it can; otherwise it parses the text and
 * compiles the nodes in list order. Each compiled node lands in a vector at its own index, where
 * later nodes find it as an input. A null filter stands for the unfiltered source throughout.
 * compileNode indexes params, modes, coefficients and light without bounds checks, so it relies on
 * the layouts that the description reader fills in.
 */
#include "display/FilterCache.h"

#include <algorithm>
#include <cmath>

namespace tavrin::player::display {
namespace {

// The flag, not the numbers, decides whether there is a crop, so a rectangle of zero size still
// counts as one.
CropRect cropOf(const FilterNode& node) {
  if (!node.hasCrop) return std::nullopt;
  return FilterRect{node.crop[0], node.crop[1], node.crop[2], node.crop[3]};
}

FilterRect rectOf(const std::array<float, 4>& r) { return {r[0], r[1], r[2], r[3]}; }

// Clamps before scaling so that the result fits a byte; lround rounds halves away from zero, so
// 0.5 gives 127.5 and then 128.
std::uint8_t toByte(float unit) { return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255.0f)); }

ImageFilterRef compileNode(const FilterNode& node, const std::vector<ImageFilterRef>& compiled,
                           const FilterImageLookup& lookup, bool& missingImage) {
  // Null comes back both for a slot the node does not have and for an input that compiled to null,
  // and both mean the source.
  const auto input = [&](std::size_t k) -> ImageFilterRef {
    return k < node.inputs.size() ? compiled[node.inputs[k]] : nullptr;
  };
  const CropRect crop = cropOf(node);
  const auto& p = node.params;
  switch (node.kind) {
    case FilterKind::Source: return nullptr;
    case FilterKind::SourceAlpha: {
      std::array<float, 20> matrix{};
      // The matrix has four rows of five, so index 18 is row 3, column 3: alpha is taken from
      // alpha while red, green and blue become 0.
      matrix[18] = 1;
      return ImageFilters::ColorFilter(ColorFilter::Matrix(matrix), nullptr);
    }
    case FilterKind::Flood: return ImageFilters::Shader(Shader::Solid(node.color), crop);
    case FilterKind::Crop:
      if (!crop) return input(0);
      // The number is a position in kTileModes, so TileMode must keep the same order.
      return ImageFilters::Crop(*crop, static_cast<TileMode>(node.modes[0]), input(0));
    case FilterKind::Blur:
      // With no blur and no crop the node changes nothing, so its input is passed on; a crop alone
      // still needs the node.
      if (p[0] == 0 && p[1] == 0 && !crop) return input(0);
      return ImageFilters::Blur(p[0], p[1], TileMode::Decal, input(0), crop);
    case FilterKind::ColorMatrix: {
      std::array<float, 20> matrix{};
      std::copy_n(node.coefficients.begin(), 20, matrix.begin());
      return ImageFilters::ColorFilter(ColorFilter::Matrix(matrix), input(0), crop);
    }
    case FilterKind::Table: {
      std::array<std::uint8_t, 1024> bytes{};
      for (std::size_t i = 0; i < 1024; ++i) bytes[i] = static_cast<std::uint8_t>(node.coefficients[i]);
      // The four tables lie end to end, 256 entries each, in the order alpha, red, green, blue;
      // coefficient 300 is entry 44 of the red table.
      return ImageFilters::ColorFilter(
          ColorFilter::TableARGB(bytes.data(), bytes.data() + 256, bytes.data() + 512, bytes.data() + 768), input(0), crop);
    }
    case FilterKind::Offset: return ImageFilters::Offset(p[0], p[1], input(0), crop);
    case FilterKind::Merge: {
      std::vector<ImageFilterRef> inputs;
      for (std::size_t k = 0; k < node.inputs.size(); ++k) inputs.push_back(input(k));
      return ImageFilters::Merge(std::move(inputs), crop);
    }
    case FilterKind::Blend:
      return ImageFilters::Blend(static_cast<BlendMode>(node.modes[0]), input(0), input(1), crop);
    case FilterKind::Arithmetic: return ImageFilters::Arithmetic(p[0], p[1], p[2], p[3], true, input(0), input(1), crop);
    case FilterKind::DropShadow: return ImageFilters::DropShadow(p[0], p[1], p[2], p[3], node.color, input(0), crop);
    case FilterKind::Morphology:
      return node.modes[0] == 1 ? ImageFilters::Erode(p[0], p[1], input(0), crop)
                                : ImageFilters::Dilate(p[0], p[1], input(0), crop);
    case FilterKind::DisplacementMap:
      // The reader stores color as input 0 and displacement as input 1, while this call takes the
      // displacement first.
      return ImageFilters::DisplacementMap(static_cast<ColorChannel>(node.modes[0]),
                                           static_cast<ColorChannel>(node.modes[1]), p[0], input(1), input(0), crop);
    case FilterKind::Convolve:
      return ImageFilters::MatrixConvolution(node.modes[0], node.modes[1], node.coefficients, p[0], p[1], node.modes[2],
                                             node.modes[3], static_cast<TileMode>(node.modes[4]), node.modes[5] != 0,
                                             input(0), crop);
    case FilterKind::Lighting: {
      LightSource light;
      light.kind = static_cast<LightSource::Kind>(node.lightKind);
      light.color = {toByte(node.color[0]), toByte(node.color[1]), toByte(node.color[2])};
      if (node.light.size() >= 3) std::copy_n(node.light.begin(), 3, light.vector.begin());
      // Eight values mean a spot light: location in 0 to 2, target in 3 to 5, then the falloff
      // exponent and the cutoff angle. Distant and point lights have three.
      if (node.light.size() == 8) {
        std::copy_n(node.light.begin() + 3, 3, light.target.begin());
        light.falloffExponent = node.light[6];
        light.cutoffAngle = node.light[7];
      }
      if (node.modes[0] == 0) return ImageFilters::LitDiffuse(light, p[0], p[1], input(0), crop);
      return ImageFilters::LitSpecular(light, p[0], p[1], p[2], input(0), crop);
    }
    case FilterKind::Turbulence: {
      NoiseShader noise;
      noise.baseFrequencyX = p[0];
      noise.baseFrequencyY = p[1];
      noise.seed = p[2];
      noise.octaves = node.modes[1];
      // The tile size is set only when both sides are at least 1; a size of 64 by 0 leaves both
      // fields at their defaults.
      if (node.modes[2] >= 1 && node.modes[3] >= 1) {
        noise.tileWidth = node.modes[2];
        noise.tileHeight = node.modes[3];
      }
      const Shader shader = node.modes[0] == 1 ? Shader::Turbulence(noise) : Shader::FractalNoise(noise);
      return ImageFilters::Shader(shader, crop);
    }
    case FilterKind::Tile: return ImageFilters::Tile(rectOf(node.source), rectOf(node.destination), input(0));
    case FilterKind::Gamma:
      return ImageFilters::ColorFilter(
          node.modes[0] == 0 ? ColorFilter::SRGBToLinearGamma() : ColorFilter::LinearToSRGBGamma(), input(0), crop);
    case FilterKind::LuminanceToAlpha: return ImageFilters::ColorFilter(ColorFilter::Luma(), input(0), crop);
    case FilterKind::Image: {
      std::shared_ptr<const FilterImage> image = lookup(node.key);
      if (!image) {
        // The flag is raised here and not lowered anywhere in the compile, so one missing image
        // marks the whole result.
        missingImage = true;
        return ImageFilters::Empty();
      }
      ImageFilterRef filter = ImageFilters::Image(std::move(image), rectOf(node.source), rectOf(node.destination));
      // The image filter is built without a crop, so a crop is added as a node around it.
      if (crop) return ImageFilters::Crop(*crop, TileMode::Decal, std::move(filter));
      return filter;
    }
  }
  return nullptr;
}

}  // namespace

ImageFilterRef compileFilterDescription(const FilterDescription& description, const FilterImageLookup& lookup,
                                        bool& missingImage) {
  std::vector<ImageFilterRef> compiled;
  compiled.reserve(description.nodes.size());
  // The order matters: a node's inputs must already be in the vector when it compiles. Nodes the
  // output does not use are compiled too, so a missing image among them also sets the flag.
  for (const FilterNode& node : description.nodes) compiled.push_back(compileNode(node, compiled, lookup, missingImage));
  return compiled[description.output];
}

ImageFilterRef FilterCache::get(std::string_view text, const FilterImageLookup& lookup, CostMeter* meter) {
  // A hit may hold a null filter, so it is the entry's presence that counts, not its filter.
  if (const Compiled* hit = cache_.find(text)) return hit->filter;
  std::string error;
  const std::optional<FilterDescription> description = parseFilterDescription(text, error, meter);
  // A reading the time limit stopped is no failure of the description's.
  if (!description && meter && meter->hasStopped()) return nullptr;
  if (!description) {
    ++failures_;
    // Keeping the failure under its text spares another parse while the entry lasts, so failures_
    // counts failed parses and not requests.
    cache_.insert(text, Compiled{nullptr}, 1);
    return nullptr;
  }
  bool missingImage = false;
  ImageFilterRef filter = compileFilterDescription(*description, lookup, missingImage);
  if (missingImage) return filter;
  return cache_.insert(text, Compiled{std::move(filter)}, 1)->filter;
}

}  // namespace tavrin::player::display
