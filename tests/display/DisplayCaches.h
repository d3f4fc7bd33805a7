// The fonts and caches a replay draws with, empty, and the resources over them: each test or fuzz target
// makes its own, so none sees another's cached paths, paragraphs or images.
#pragma once

#include <functional>
#include <string>

#include "display/DisplayPlayer.h"
#include "display/FilterCache.h"
#include "display/ImageCache.h"
#include "display/Paragraph.h"
#include "display/PathStyle.h"
#include "display/PlayerFonts.h"

namespace tavrin::player::display {

struct DisplayCaches {
  PlayerFonts fonts;
  ParagraphCache paragraphs{fonts};
  PathCache paths;
  PathStyleCache styles;
  FilterCache filters;
  ImageCache images;

  DisplayResources resources(std::function<void(DisplayOp, const std::string&)> leftOut = nullptr,
                             std::function<bool()> stopped = nullptr) {
    return DisplayResources{paths, styles, paragraphs, filters, images, nullptr, std::move(leftOut),
                            std::move(stopped)};
  }
};

}  // namespace tavrin::player::display
