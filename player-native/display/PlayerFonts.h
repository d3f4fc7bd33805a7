// The font set of one runtime's display side: the built-in fallback face and the faces the program adds,
// never the fonts of the machine. Paragraphs are laid out against its Pango font map. JS thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct _FcConfig FcConfig;
typedef struct _PangoFontMap PangoFontMap;

namespace tavrin::player::display {

inline constexpr std::string_view kFallbackFamily = "Tavrin Fallback";
inline constexpr std::size_t kMaxFacesPerFile = 64;

class PlayerFonts {
 public:
  PlayerFonts();
  ~PlayerFonts();
  PlayerFonts(const PlayerFonts&) = delete;
  PlayerFonts& operator=(const PlayerFonts&) = delete;

  // Registers the faces of a font file (a collection gives up to 64), each under its own family or, when
  // family is not empty, under family only. Returns each face's own family name in face order; empty when
  // the bytes hold no readable face. The bytes are copied.
  std::vector<std::string> add(const void* data, std::size_t size, std::string_view family);
  // Back to the built-in face alone.
  void clear();
  // Faces registered since the last clear, the built-in one included.
  std::uint64_t count() const { return count_; }

  // The Pango font map over this set; owned by the set.
  PangoFontMap* fontMap() const { return fontMap_; }
  FcConfig* config() const { return config_; }

 private:
  // Writes bytes to a new file of the set's private folder; empty on failure.
  std::string writeFile(const void* data, std::size_t size);
  std::vector<std::string> registerFile(const std::string& path, std::string_view family);
  void fontsChanged();

  std::string folder_;
  std::vector<std::string> files_;
  std::string fallbackFile_;
  FcConfig* config_ = nullptr;
  PangoFontMap* fontMap_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace tavrin::player::display
