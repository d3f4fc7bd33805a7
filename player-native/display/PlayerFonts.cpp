#include "display/PlayerFonts.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "display/FallbackFont.h"

namespace tavrin::player::display {
namespace {

std::atomic<std::uint64_t> fileCounter{0};

std::string makePrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-fonts-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// The face index inside its file; fontconfig keeps a named instance's number in the high bits.
int faceIndex(FcPattern* pattern) {
  int index = 0;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  return index;
}

// A face is found under family only: every name fontconfig matches a requested family against is replaced.
void renameFace(FcPattern* pattern, std::string_view family) {
  const std::string name(family);
  const auto* text = reinterpret_cast<const FcChar8*>(name.c_str());
  for (const char* object : {FC_FAMILY, FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
    FcPatternDel(pattern, object);
    FcPatternAddString(pattern, object, text);
  }
  FcPatternDel(pattern, FC_FAMILYLANG);
  FcPatternDel(pattern, FC_FULLNAMELANG);
}

// Pango keeps a reference to a font map's configuration past the map's end; swapping in this one empty,
// never-freed configuration first releases ours without making Pango load the machine's configuration.
FcConfig* retiredConfig() {
  static FcConfig* const config = FcConfigCreate();
  return config;
}

}  // namespace

PlayerFonts::PlayerFonts() {
  folder_ = makePrivateFolder();
  fallbackFile_ = writeFile(fallbackFontData(), fallbackFontSize());
  // No font folders and no configuration files: this set sees no font of the machine.
  config_ = FcConfigCreate();
  fontMap_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  clear();
}

PlayerFonts::~PlayerFonts() {
  if (fontMap_) {
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap_), retiredConfig());
    g_object_unref(fontMap_);
  }
  if (config_) FcConfigDestroy(config_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PlayerFonts::writeFile(const void* data, std::size_t size) {
  if (folder_.empty()) return {};
  const std::string path = folder_ + "/face-" + std::to_string(fileCounter.fetch_add(1)) + ".bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != size) {
    std::remove(path.c_str());
    return {};
  }
  return path;
}

std::vector<std::string> PlayerFonts::registerFile(const std::string& path, std::string_view family) {
  std::vector<std::string> names;
  FcFontSet* before = FcConfigGetFonts(config_, FcSetApplication);
  const int first = before ? before->nfont : 0;
  if (!FcConfigAppFontAddFile(config_, reinterpret_cast<const FcChar8*>(path.c_str()))) return names;
  FcFontSet* set = FcConfigGetFonts(config_, FcSetApplication);
  if (!set) return names;
  // Keep faces 0..63 (their default instances and named instances); drop the rest of a larger collection.
  int kept = first;
  for (int i = first; i < set->nfont; ++i) {
    FcPattern* pattern = set->fonts[i];
    if ((faceIndex(pattern) & 0xFFFF) >= static_cast<int>(kMaxFacesPerFile)) {
      FcPatternDestroy(pattern);
      continue;
    }
    set->fonts[kept++] = pattern;
  }
  set->nfont = kept;
  for (int i = first; i < set->nfont; ++i) {
    FcPattern* pattern = set->fonts[i];
    const int index = faceIndex(pattern);
    if ((index >> 16) == 0) {  // the face itself, not one of its named instances
      FcChar8* own = nullptr;
      FcPatternGetString(pattern, FC_FAMILY, 0, &own);
      names.emplace_back(own ? reinterpret_cast<const char*>(own) : "");
    }
    if (!family.empty()) renameFace(pattern, family);
  }
  return names;
}

std::vector<std::string> PlayerFonts::add(const void* data, std::size_t size, std::string_view family) {
  if (!data || size == 0) return {};
  const std::string path = writeFile(data, size);
  if (path.empty()) return {};
  std::vector<std::string> names = registerFile(path, family);
  if (names.empty()) {
    std::remove(path.c_str());
    return names;
  }
  files_.push_back(path);
  count_ += names.size();
  fontsChanged();
  return names;
}

void PlayerFonts::clear() {
  FcConfigAppFontClear(config_);
  for (const std::string& file : files_) std::remove(file.c_str());
  files_.clear();
  count_ = 0;
  if (!fallbackFile_.empty() && !registerFile(fallbackFile_, kFallbackFamily).empty()) count_ = 1;
  fontsChanged();
}

void PlayerFonts::fontsChanged() {
  // Setting the configuration again drops every font and pattern the map cached from the old one.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap_), config_);
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(fontMap_));
}

}  // namespace tavrin::player::display
