// The entry-point table of the player module, which the executable loads on first use: each entry loads
// it (once) and forwards to it.
#include <optional>
#include <string>
#include <variant>

#include "player/ffi.h"
#include "player/module.h"
#include "player/player.h"
#include "playerProgram.pack.h"

namespace tavrin::shell::player::ffi {

namespace {

struct Loaded {
  EntryPoints table{};
  std::optional<std::string> error;
};

const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded result;
    auto found = module::carried_image ? module::load_image(module::carried_image())
                                       : module::load(module::in_library_folder());
    if (auto* error = std::get_if<std::string>(&found)) {
      result.error = std::move(*error);
    } else {
      result.table = std::get<EntryPoints>(found);
    }
    return result;
  }();
  return once;
}

std::optional<std::string> loadOnce() { return loaded().error; }

template <auto Member, typename Entry>
struct Forward;

template <auto Member, typename... Args>
struct Forward<Member, TavrinPlayerStatus (*)(Args...)> {
  static TavrinPlayerStatus call(Args... args) {
    const Loaded& player = loaded();
    if (player.error) return TAVRIN_PLAYER_UNAVAILABLE;
    return (player.table.*Member)(args...);
  }
};

std::span<const uint8_t> embeddedProgram() { return tavrin::packed::playerProgram(); }

#define TAVRIN_FORWARD(name) .name = Forward<&EntryPoints::name, decltype(EntryPoints::name)>::call,
constexpr EntryPoints kLoaded = {TAVRIN_PLAYER_ENTRY_POINTS(TAVRIN_FORWARD).program = embeddedProgram,
                                 .load = loadOnce};
#undef TAVRIN_FORWARD

#define TAVRIN_COUNT(name) +1
// A new entry point in the table that the list lacks would stay empty.
static_assert(sizeof(EntryPoints) == (0 TAVRIN_PLAYER_ENTRY_POINTS(TAVRIN_COUNT) + 2) * sizeof(void*));
#undef TAVRIN_COUNT

}  // namespace

const EntryPoints& player_entry_points() { return kLoaded; }

}  // namespace tavrin::shell::player::ffi

namespace tavrin::shell::player {

webview::Builder register_(webview::Builder builder) {
  return register_with(std::move(builder), ffi::player_entry_points());
}

}  // namespace tavrin::shell::player
