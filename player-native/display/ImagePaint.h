// Paints an image through an affine map with our own sampling (ImageSampler) in place of the drawing
// library's transformed fetch, which sets itself up again for every span of every row. The image is sampled
// into device pixels over the rows its destination covers, and those pixels are laid through the same clip
// of the destination rect, without anti-aliasing, that the library's own paint would use, so which pixels are
// drawn is the library's decision. On the thread that draws through the context; the sampling itself keeps
// nothing, so tiles of one target may each paint through their own context.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "display/ImageSampler.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {

// Paints the image, whose pixels userToImage maps user space into, over the user-space rect (left, top) to
// (right, bottom), which must not be empty, source-over at alpha. False, drawing nothing, when the context's
// target or the map is one this way does not take: the caller then draws as before. scratch holds the
// sampled pixels between calls. Stops, true, once the meter does.
bool paintSampledImage(cairo_t* cr, const SamplerImage& image, const cairo_matrix_t& userToImage, bool bilinear,
                       double left, double top, double right, double bottom, double alpha, CostMeter& meter,
                       std::vector<std::uint32_t>& scratch);

}  // namespace tavrin::player::display
