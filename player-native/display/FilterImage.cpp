#include "display/FilterImage.h"

#include <algorithm>
#include <cstring>

namespace tavrin::player::display::pixel_store {
namespace {

struct Kept {
  std::vector<std::vector<Rgba8>> buffers;
  std::size_t bytes = 0;
};

Kept& kept() {
  thread_local Kept store;
  return store;
}

}  // namespace

std::vector<Rgba8> take(std::size_t count, bool cleared) {
  Kept& store = kept();
  // The smallest kept buffer that holds count pixels without growing.
  auto best = store.buffers.end();
  for (auto it = store.buffers.begin(); it != store.buffers.end(); ++it)
    if (it->capacity() >= count && (best == store.buffers.end() || it->capacity() < best->capacity())) best = it;
  if (best == store.buffers.end()) return std::vector<Rgba8>(count);
  std::vector<Rgba8> pixels = std::move(*best);
  store.buffers.erase(best);
  store.bytes -= pixels.capacity() * sizeof(Rgba8);
  // Shrinking keeps the old bytes; growing within the capacity clears only the new ones.
  pixels.resize(count);
  if (cleared) std::memset(static_cast<void*>(pixels.data()), 0, count * sizeof(Rgba8));
  return pixels;
}

void give(std::vector<Rgba8>&& pixels) {
  const std::size_t bytes = pixels.capacity() * sizeof(Rgba8);
  // Small buffers are cheap to make again; a buffer past the limit is let go.
  if (bytes < (std::size_t{64} << 10) || bytes > kKeptBytes) return;
  Kept& store = kept();
  while (!store.buffers.empty() && store.bytes + bytes > kKeptBytes) {
    // Drop the smallest first: large layers are the ones worth keeping.
    const auto smallest = std::min_element(store.buffers.begin(), store.buffers.end(),
                                           [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    store.bytes -= smallest->capacity() * sizeof(Rgba8);
    store.buffers.erase(smallest);
  }
  store.bytes += bytes;
  store.buffers.push_back(std::move(pixels));
  pixels = {};
}

}  // namespace tavrin::player::display::pixel_store
