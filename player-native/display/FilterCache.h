// Filter descriptions compiled into image filters and kept under their exact text. JS thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "display/FilterDescription.h"
#include "display/ImageFilter.h"
#include "display/LruCache.h"

namespace tavrin::player::display {

// The image added under a key, or null when there is none.
using FilterImageLookup = std::function<std::shared_ptr<const FilterImage>(const std::string& key)>;

// One filter for the description's output node (null for the source). missingImage is set when an image
// node's key found no image; that node then draws nothing.
ImageFilterRef compileFilterDescription(const FilterDescription& description, const FilterImageLookup& lookup,
                                        bool& missingImage);

class FilterCache {
 public:
  static constexpr std::uint64_t kCapacity = 1024;

  struct Compiled {
    ImageFilterRef filter;
  };

  // The compiled filter of text; null for a text that does not parse and for one whose output is the source.
  // A result with a missing image is returned but not kept, so it compiles again once the image exists.
  ImageFilterRef get(std::string_view text, const FilterImageLookup& lookup, CostMeter* meter = nullptr);
  // Empties the cache; the counters, failures included, run on.
  void clear() { cache_.clear(); }
  CacheStats stats() const { return cache_.stats(); }
  std::uint64_t failures() const { return failures_; }

 private:
  LruCache<Compiled> cache_{kCapacity};
  std::uint64_t failures_ = 0;
};

}  // namespace tavrin::player::display
