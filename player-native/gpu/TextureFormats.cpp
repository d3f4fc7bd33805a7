/*
 * Tells whether a string is the exact name of a WebGPU texture format. Most names are looked up in
 * a plain list; the ASTC ones are taken apart into prefix, block size and suffix, so that each
 * block size is listed once for its two variants.
 */
#include "gpu/TextureFormats.h"

#include <algorithm>

namespace rnwgpu {

namespace {

// Searched from front to back, so the order carries no meaning. Names compare whole and by case:
// "RGBA8unorm" is not found.
constexpr std::string_view kPlainFormats[] = {
    "r8unorm", "r8snorm", "r8uint", "r8sint", "r16unorm", "r16snorm", "r16uint", "r16sint", "r16float",
    "rg8unorm", "rg8snorm", "rg8uint", "rg8sint", "r32uint", "r32sint", "r32float", "rg16unorm", "rg16snorm",
    "rg16uint", "rg16sint", "rg16float", "rgba8unorm", "rgba8unorm-srgb", "rgba8snorm", "rgba8uint", "rgba8sint",
    "bgra8unorm", "bgra8unorm-srgb", "rgb9e5ufloat", "rgb10a2uint", "rgb10a2unorm", "rg11b10ufloat", "rg32uint",
    "rg32sint", "rg32float", "rgba16unorm", "rgba16snorm", "rgba16uint", "rgba16sint", "rgba16float",
    "rgba32uint", "rgba32sint", "rgba32float", "stencil8", "depth16unorm", "depth24plus",
    "depth24plus-stencil8", "depth32float", "depth32float-stencil8", "bc1-rgba-unorm", "bc1-rgba-unorm-srgb",
    "bc2-rgba-unorm", "bc2-rgba-unorm-srgb", "bc3-rgba-unorm", "bc3-rgba-unorm-srgb", "bc4-r-unorm",
    "bc4-r-snorm", "bc5-rg-unorm", "bc5-rg-snorm", "bc6h-rgb-ufloat", "bc6h-rgb-float", "bc7-rgba-unorm",
    "bc7-rgba-unorm-srgb", "etc2-rgb8unorm", "etc2-rgb8unorm-srgb", "etc2-rgb8a1unorm", "etc2-rgb8a1unorm-srgb",
    "etc2-rgba8unorm", "etc2-rgba8unorm-srgb", "eac-r11unorm", "eac-r11snorm", "eac-rg11unorm", "eac-rg11snorm",
};

// ASTC comes in these block sizes, each as "astc-<block>-unorm" and "astc-<block>-unorm-srgb".
constexpr std::string_view kAstcBlocks[] = {"4x4", "5x4", "5x5", "6x5", "6x6", "8x5", "8x6",
                                            "8x8", "10x5", "10x6", "10x8", "10x10", "12x10", "12x12"};

bool isAstcName(std::string_view name) {
  constexpr std::string_view prefix = "astc-";
  // Without this test the cut below would remove the first five characters of an unrelated name.
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // The order of the suffixes does not matter, since a name ending in "-unorm-srgb" does not end
  // in "-unorm".
  for (std::string_view suffix : {std::string_view("-unorm-srgb"), std::string_view("-unorm")}) {
    if (!name.ends_with(suffix)) continue;
    // "astc-10x5-unorm-srgb" has lost its prefix and is "10x5-unorm-srgb" here: 15 characters less
    // 11 leave "10x5", which is listed. "astc-7x7-unorm" leaves "7x7" and "astc--unorm" leaves
    // nothing, and neither is in the list.
    const std::string_view block = name.substr(0, name.size() - suffix.size());
    return std::find(std::begin(kAstcBlocks), std::end(kAstcBlocks), block) != std::end(kAstcBlocks);
  }
  return false;
}

}  // namespace

bool isTextureFormatName(std::string_view name) {
  return std::find(std::begin(kPlainFormats), std::end(kPlainFormats), name) != std::end(kPlainFormats) ||
         isAstcName(name);
}

}  // namespace rnwgpu
