#include "display/Paragraph.h"
#include "display/DisplayPlayer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace tavrin::player::display {
namespace {

// Pango measures in 1/1024 px in an int: keep sizes and spacings where that cannot overflow.
constexpr double kMaxPangoPixels = 1e5;
// Widths past this are laid out without wrapping (Pango's int would overflow).
constexpr double kMaxWrapWidth = 1e6;
// Pango's int holds 2^21 px; a line that may come past three quarters of it is laid out at a smaller size.
constexpr double kMaxLinePixels = 1572864;

// The power of two that brings a line of `pixels` within kMaxLinePixels.
double scaleFor(double pixels) {
  if (!(pixels > kMaxLinePixels)) return 1;
  return std::exp2(std::ceil(std::log2(pixels / kMaxLinePixels)));
}

int toPango(double pixels) {
  return static_cast<int>(std::lround(std::clamp(pixels, -kMaxPangoPixels, kMaxPangoPixels) * PANGO_SCALE));
}

std::uint8_t channel(float value) {
  const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::lround(clamped * 255.0f));
}

void setSource(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

// At `scale`, Pango's measures are scale times smaller than the paragraph's own.
PangoFontDescription* describe(const TextStyle& style, double scale = 1) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, style.families.c_str());
  pango_font_description_set_weight(description, static_cast<PangoWeight>(style.weight));
  pango_font_description_set_style(description, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(description, toPango(std::max(0.0, style.size) / scale));
  return description;
}

PangoContext* makeContext(PangoFontMap* fontMap) {
  PangoContext* context = pango_font_map_create_context(fontMap);
  cairo_font_options_t* options = cairo_font_options_create();
  // Unhinted advances at fractional positions: a run measures as the sum of its shaped advances.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);
  return context;
}

// h = ascent + descent + leading, each rounded, of the first face the style resolves to.
double measuredLineHeight(const PlayerFonts& fonts, const TextStyle& style) {
  if (!(style.size > 0)) return 0;
  PangoContext* context = makeContext(fonts.fontMap());
  PangoFontDescription* description = describe(style);
  PangoFont* font = pango_font_map_load_font(fonts.fontMap(), context, description);
  double h = 0;
  if (font && PANGO_IS_CAIRO_FONT(font)) {
    if (cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font))) {
      cairo_font_extents_t extents;
      cairo_scaled_font_extents(scaled, &extents);
      const double leading = extents.height - extents.ascent - extents.descent;
      h = std::round(extents.ascent) + std::round(extents.descent) + std::round(leading);
    }
  }
  if (font) g_object_unref(font);
  pango_font_description_free(description);
  g_object_unref(context);
  return h > 0 ? h / style.size : 0;
}

std::string featureText(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    // Pango splits its feature list at commas; such a tag cannot be passed on.
    if (tag.find(',') != std::string::npos) continue;
    const char quote = tag.find('\'') == std::string::npos ? '\'' : '"';
    if (tag.find(quote) != std::string::npos) continue;
    if (!out.empty()) out += ',';
    out += quote + tag + quote + "=1";
  }
  return out;
}

void separableBlur(unsigned char* data, int width, int height, int stride, double sigma) {
  const int radius = static_cast<int>(std::ceil(sigma * 3));
  if (radius < 1) return;
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<std::size_t>(i + radius)] = std::exp(-(i * i) / (2 * sigma * sigma));
  for (double& k : kernel) k /= sum;
  std::vector<double> line(static_cast<std::size_t>(std::max(width, height)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = 0;
      for (int i = -radius; i <= radius; ++i) {
        const int xi = x + i;
        if (xi >= 0 && xi < width) v += kernel[static_cast<std::size_t>(i + radius)] * data[y * stride + xi];
      }
      line[static_cast<std::size_t>(x)] = v;
    }
    for (int x = 0; x < width; ++x) data[y * stride + x] = static_cast<unsigned char>(std::lround(std::min(255.0, line[static_cast<std::size_t>(x)])));
  }
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      double v = 0;
      for (int i = -radius; i <= radius; ++i) {
        const int yi = y + i;
        if (yi >= 0 && yi < height) v += kernel[static_cast<std::size_t>(i + radius)] * data[yi * stride + x];
      }
      line[static_cast<std::size_t>(y)] = v;
    }
    for (int y = 0; y < height; ++y) data[y * stride + x] = static_cast<unsigned char>(std::lround(std::min(255.0, line[static_cast<std::size_t>(y)])));
  }
}

// Consecutive glyphs of one run and one font on one line, in device-independent paragraph units.
struct GlyphBatch {
  std::size_t span;
  PangoFont* font;
  cairo_scaled_font_t* scaled;
  std::vector<cairo_glyph_t> glyphs;
  double x0, x1;  // the advance cells the batch covers
  double top, bottom, baseline;
};

}  // namespace

std::uint32_t packColor(const std::array<float, 4>& rgba) {
  return (std::uint32_t{channel(rgba[3])} << 24) | (std::uint32_t{channel(rgba[0])} << 16) |
         (std::uint32_t{channel(rgba[1])} << 8) | std::uint32_t{channel(rgba[2])};
}

TextStyle toTextStyle(const PlayerFonts& fonts, const TextRunDescription& run, bool cssLeading) {
  TextStyle style;
  for (const std::string& family : run.fontFamilies) style.families += family + ",";
  style.families += std::string(kFallbackFamily);
  style.weight = std::clamp(run.fontWeight, 0, 1000);
  style.italic = run.italic;
  style.size = run.fontSize;
  double multiplier = 0;
  if (run.lineHeight > 0) {
    multiplier = run.lineHeight;
  } else if (cssLeading) {
    multiplier = measuredLineHeight(fonts, style);
  }
  if (multiplier > 0) {
    style.lineHeight = multiplier;
    style.halfLeading = cssLeading;
  }
  style.color = packColor(run.color);
  style.letterSpacing = run.letterSpacing;
  style.hasBackground = run.hasBackground;
  if (run.hasBackground) style.background = packColor(run.background);
  style.underline = run.underline;
  style.lineThrough = run.lineThrough;
  style.shadows.assign(run.shadows.rbegin(), run.shadows.rend());
  style.features = featureText(run.fontFeatures);
  return style;
}

Paragraph::Paragraph(const PlayerFonts& fonts, ParagraphDescription description,
                     const std::function<bool()>& stopped, std::size_t pieceCharacters)
    : description_(std::move(description)) {
  context_ = makeContext(fonts.fontMap());
  pango_context_set_base_dir(context_, description_.direction == "rtl" ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  for (const TextRunDescription& run : description_.runs) {
    const std::size_t start = text_.size();
    text_ += run.text;
    spans_.push_back({start, text_.size(), toTextStyle(fonts, run, description_.cssLeading)});
  }
  // The shaping library finds the letter of each mark by walking back over the marks before it: one grapheme
  // of n marks costs n² in a call that cannot be stopped. And Pango keeps the buffer of its largest shaping
  // call for good, so a long grapheme is shaped in parts. See makeLayout.
  {
    const glong characters = g_utf8_strlen(text_.data(), static_cast<gssize>(text_.size()));
    std::vector<PangoLogAttr> attributes(static_cast<std::size_t>(characters) + 1);
    pango_get_log_attrs(text_.data(), static_cast<int>(text_.size()), -1, pango_language_get_default(),
                        attributes.data(), static_cast<int>(attributes.size()));
    std::size_t inCluster = 0, inPart = 0, start = 0, tail = 0;
    const char* at = text_.data();
    for (glong c = 0;; ++c, at = g_utf8_next_char(at)) {
      const auto byte = static_cast<std::size_t>(at - text_.data());
      const bool boundary = c == characters || attributes[static_cast<std::size_t>(c)].is_cursor_position;
      if (boundary || inPart == kShapedClusterCharacters) {
        if (inCluster > kAttachedClusterCharacters) longClusters_.push_back({start, tail, byte});
        start = byte;
        inPart = 0;
        if (boundary) inCluster = 0; else tail = byte;
      }
      if (c == characters) break;
      ++inPart;
      if (++inCluster == kAttachedClusterCharacters + 1) tail = byte;
    }
  }
  // Intrinsic widths do not depend on the layout width: the unwrapped text, and every word on its own line.
  // Text whose line could pass Pango's range is laid out smaller: first at a scale from the most its glyphs
  // could measure, then, when its widest line needs less, at the least scale that line needs.
  double most = 0;
  for (const RunSpan& span : spans_) {
    const double characters = double(g_utf8_strlen(text_.data() + span.start, gssize(span.end - span.start)));
    most += characters * (4 * std::max(0.0, span.style.size) + std::abs(span.style.letterSpacing));
  }
  wideScale_ = layoutScale_ = scaleFor(most);
  for (const RunSpan& span : spans_) {
    const double size = std::max(0.0, span.style.size);
    tallestLine_ = std::max(tallestLine_, span.style.lineHeight > 0 ? span.style.lineHeight * size : 2 * size);
  }
  try {
    double widest = unwrappedWidth(pieceCharacters, stopped);
    if (const double needed = scaleFor(widest * 1.25); needed < wideScale_) {
      wideScale_ = layoutScale_ = needed;
      widest = unwrappedWidth(pieceCharacters, stopped);
    }
    maxIntrinsic_ = static_cast<float>(widest);
    if (stopped && stopped()) throw ParagraphStopped{};
    minIntrinsic_ = static_cast<float>(narrowestWidth(pieceCharacters, stopped));
  } catch (const ParagraphStopped&) {
    g_object_unref(context_);
    throw;
  }
}

namespace {

// Characters laid out with each part of a word cut in two, either side of the cut, so that the glyphs there are
// shaped as in the whole word.
constexpr int kCutContext = 16;

// The features that attach a mark to its letter.
constexpr const char* kUnattachedMarks = "mark=0,abvm=0,blwm=0";

bool endsContext(gunichar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// Whether a word may be cut before `at`: between two letters, not before a mark (variation selectors are
// marks too) or beside a joiner.
bool cuttableBefore(const char* at, const char* start) {
  if (at <= start) return false;
  const gunichar before = g_utf8_get_char(g_utf8_prev_char(at)), after = g_utf8_get_char(at);
  if (endsContext(before) || endsContext(after) || before == 0x200D) return false;
  switch (g_unichar_type(after)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:  // the joiner among them
      return false;
    default:
      return true;
  }
}

// The bytes of up to kCutContext characters of the word before and after `at`.
std::size_t contextBefore(const char* at, const char* start) {
  const char* from = at;
  for (int c = 0; c < kCutContext && from > start; ++c) {
    const char* previous = g_utf8_prev_char(from);
    if (endsContext(g_utf8_get_char(previous))) break;
    from = previous;
  }
  return static_cast<std::size_t>(at - from);
}

std::size_t contextAfter(const char* at, const char* end) {
  const char* to = at;
  for (int c = 0; c < kCutContext && to < end && !endsContext(g_utf8_get_char(to)); ++c) to = g_utf8_next_char(to);
  return static_cast<std::size_t>(to - at);
}

}  // namespace

double Paragraph::unwrappedWidth(std::size_t pieceCharacters, const std::function<bool()>& stopped) const {
  return unwrappedWidth(0, text_.size(), pieceCharacters, stopped);
}

double Paragraph::unwrappedWidth(std::size_t begin, std::size_t end, std::size_t pieceCharacters,
                                 const std::function<bool()>& stopped) const {
  // Unwrapped, Pango still holds the whole text's glyphs at once (some 60 bytes a character) in one call. The
  // text is measured a piece at a time instead, each cut just after a space, where no glyph is shaped with
  // the one after it: a line running on across pieces measures as the sum of its parts, with the letter
  // spacing after each part's last letter that Pango leaves out at a layout's end. A word running on for two
  // pieces is cut between two letters, each part laid out with some letters of the other beside it, and
  // measured from the cut's place among them; a long grapheme likewise between two of its parts. Tabs stop
  // at places counted from the line's start, so a text with one is cut only after a line's end. Pango counts
  // the characters before each of a layout's lines from its start, so any text is cut after a line's end
  // as well.
  const char* const text = text_.data();
  const bool tabs = std::memchr(text + begin, '\t', end - begin) != nullptr;
  double widest = 0, carried = 0;
  std::size_t before = 0;  // bytes of the word laid out before `from`, when the last piece was cut inside it
  for (std::size_t from = begin; from < end;) {
    std::size_t cut = end, after = 0;
    const char* at = text + from;
    for (std::size_t c = 0; at < text + end; ++c, at = g_utf8_next_char(at)) {
      if (c >= pieceCharacters && at > text + from && (at[-1] == '\n' || (!tabs && at[-1] == ' '))) {
        cut = static_cast<std::size_t>(at - text);
        break;
      }
      if (!tabs && c >= 2 * pieceCharacters &&
          (cuttableBefore(at, text + from) || splitsCluster(static_cast<std::size_t>(at - text)))) {
        cut = static_cast<std::size_t>(at - text);
        after = contextAfter(at, text + end);
        break;
      }
    }
    const std::size_t start = from - before;
    LayoutPtr layout(makeLayout(cut + after, false, start));
    pango_layout_set_width(layout.get(), -1);
    GSList* lines = pango_layout_get_lines_readonly(layout.get());
    for (GSList* l = lines; l; l = l->next) {
      auto* line = static_cast<PangoLayoutLine*>(l->data);
      const bool first = l == lines, last = !l->next;
      double width;
      if ((first && before) || (last && after)) {
        // The glyphs of the piece's own letters, wherever the line's directions put them.
        int* ranges = nullptr;
        int count = 0;
        pango_layout_line_get_x_ranges(line, first && before ? int(before) : line->start_index,
                                       last && after ? int(cut - start) : line->start_index + line->length, &ranges,
                                       &count);
        long covered = 0;
        for (int r = 0; r < count; ++r) covered += ranges[2 * r + 1] - ranges[2 * r];
        g_free(ranges);
        width = covered / double(PANGO_SCALE) * layoutScale_ + (last && after ? 0 : trailingSpacing(line, end, start));
      } else {
        PangoRectangle logical;
        pango_layout_line_get_extents(line, nullptr, &logical);
        width = logical.width / double(PANGO_SCALE) * layoutScale_ + trailingSpacing(line, end, start);
      }
      if (first) width += carried;
      if (last && cut < end) {
        carried = width;
      } else {
        widest = std::max(widest, width);
      }
    }
    before = after ? contextBefore(text + cut, text + begin) : 0;
    from = cut;
    if (from < end && stopped && stopped()) throw ParagraphStopped{};
  }
  return widest;
}

bool Paragraph::splitsCluster(std::size_t byte) const {
  const auto part = std::lower_bound(longClusters_.begin(), longClusters_.end(), byte,
                                     [](const LongCluster& p, std::size_t at) { return p.start < at; });
  // A grapheme's later parts have no characters looked up against its letter.
  return part != longClusters_.end() && part->start == byte && part->tail == byte;
}

double Paragraph::widestLine(PangoLayout* layout, std::size_t from) const {
  double widest = 0;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    PangoRectangle logical;
    pango_layout_line_get_extents(const_cast<PangoLayoutLine*>(line), nullptr, &logical);
    widest = std::max(widest, logical.width / double(PANGO_SCALE) * layoutScale_ + trailingSpacing(line, text_.size(), from));
  }
  return widest;
}

double Paragraph::narrowestWidth(std::size_t pieceCharacters, const std::function<bool()>& stopped) const {
  // Pango wraps a line at a time and shapes what follows again each time, so every word on its own line costs
  // about the square of the text, and so does one long word. No word crosses a line-break opportunity, so the
  // text is laid out in pieces of a few hundred characters cut at such opportunities, each piece costing the
  // square of its own size; a word longer than a piece is a piece of its own, measured unwrapped (in parts
  // when it runs on for two), which is what it measures on a line of its own.
  constexpr glong kPieceCharacters = 512;
  const glong characters = g_utf8_strlen(text_.data(), static_cast<gssize>(text_.size()));
  std::vector<PangoLogAttr> breaks(static_cast<std::size_t>(characters) + 1);
  pango_get_log_attrs(text_.data(), static_cast<int>(text_.size()), -1, pango_language_get_default(), breaks.data(),
                      static_cast<int>(breaks.size()));
  double widest = 0;
  std::size_t from = 0;  // bytes
  const char* at = text_.data();
  glong character = 0, pieceStart = 0;
  while (from < text_.size()) {
    // The first opportunity past a piece's length; the last one before it when a word runs past that length;
    // or the end.
    std::size_t cut = text_.size();
    glong lastOpportunity = -1;
    const char* lastOpportunityAt = nullptr;
    for (; character < characters; ++character, at = g_utf8_next_char(at)) {
      const bool opportunity = character > pieceStart && breaks[static_cast<std::size_t>(character)].is_line_break;
      if (opportunity && character - pieceStart >= kPieceCharacters) {
        cut = static_cast<std::size_t>(at - text_.data());
        break;
      }
      if (opportunity) {
        lastOpportunity = character;
        lastOpportunityAt = at;
      } else if (character - pieceStart >= kPieceCharacters && lastOpportunity >= 0) {
        character = lastOpportunity;
        at = lastOpportunityAt;
        cut = static_cast<std::size_t>(at - text_.data());
        break;
      }
    }
    if (lastOpportunity < 0 && character - pieceStart >= kPieceCharacters) {
      widest = std::max(widest, unwrappedWidth(from, cut, pieceCharacters, stopped));
    } else {
      PangoLayout* layout = makeLayout(cut, false, from);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
      pango_layout_set_width(layout, 0);
      widest = std::max(widest, widestLine(layout, from));
      g_object_unref(layout);
    }
    from = cut;
    pieceStart = character;
    if (from < text_.size() && stopped && stopped()) throw ParagraphStopped{};
  }
  return widest;
}

Paragraph::~Paragraph() {
  pieces_.clear();
  g_object_unref(context_);
}

void Paragraph::LayoutDeleter::operator()(PangoLayout* layout) const { g_object_unref(layout); }

std::size_t Paragraph::runAt(std::size_t byte) const {
  if (spans_.empty()) return 0;
  const auto run = std::upper_bound(spans_.begin(), spans_.end(), byte,
                                    [](std::size_t at, const RunSpan& span) { return at < span.end; });
  return run == spans_.end() ? spans_.size() - 1 : static_cast<std::size_t>(run - spans_.begin());
}

std::size_t Paragraph::styleAt(std::size_t byte, std::size_t cut) const {
  return runAt(byte >= cut ? (cut ? cut - 1 : 0) : byte);
}

double Paragraph::trailingSpacing(const PangoLayoutLine* line, std::size_t cut, std::size_t from) const {
  if (spans_.empty() || line->length <= 0) return 0;
  return spans_[styleAt(from + static_cast<std::size_t>(line->start_index + line->length - 1), cut)].style.letterSpacing;
}

double Paragraph::baselineShift(PangoLayoutIter* iter, std::size_t cut, std::size_t from) const {
  PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
  double ascent = 0;
  bool shared = false;
  for (GSList* r = line->runs; r; r = r->next) {
    const auto* item = static_cast<PangoGlyphItem*>(r->data);
    if (!item->item->analysis.font) continue;
    const TextStyle& s = spans_[styleAt(from + static_cast<std::size_t>(item->item->offset), cut)].style;
    PangoFontMetrics* metrics = pango_font_get_metrics(item->item->analysis.font, nullptr);
    const double a = pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE) * layoutScale_;
    const double d = pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE) * layoutScale_;
    pango_font_metrics_unref(metrics);
    double runAscent = a;
    if (s.lineHeight > 0 && a + d > 0) {
      const double height = s.lineHeight * s.size;
      runAscent = s.halfLeading ? a + (height - a - d) / 2 : a * height / (a + d);
      shared = shared || !s.halfLeading;
    }
    ascent = std::max(ascent, runAscent);
  }
  if (!shared) return 0;
  int top = 0, bottom = 0;
  pango_layout_iter_get_line_yrange(iter, &top, &bottom);
  return ascent - (pango_layout_iter_get_baseline(iter) - top) / double(PANGO_SCALE) * layoutScale_;
}

PangoLayout* Paragraph::makeLayout(std::size_t cut, bool withEllipsis, std::size_t from) const {
  PangoLayout* layout = pango_layout_new(context_);
  std::string text = text_.substr(from, cut - from);
  if (withEllipsis) text += description_.ellipsis;
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_auto_dir(layout, FALSE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  const bool rtl = description_.direction == "rtl";
  const std::string& align = description_.align;
  PangoAlignment alignment = rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
  if (align == "left") alignment = PANGO_ALIGN_LEFT;
  if (align == "right") alignment = PANGO_ALIGN_RIGHT;
  if (align == "center") alignment = PANGO_ALIGN_CENTER;
  if (align == "end") alignment = rtl ? PANGO_ALIGN_LEFT : PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, alignment);
  pango_layout_set_justify(layout, align == "justify");
  if (!spans_.empty()) {
    PangoFontDescription* first = describe(spans_.front().style, layoutScale_);
    pango_layout_set_font_description(layout, first);
    pango_font_description_free(first);
  }
  PangoAttrList* attributes = pango_attr_list_new();
  // Pango appends an attribute that starts at or after the last one's start, and looks for the place of any
  // other from the list's beginning: each run's attributes go in by their starts.
  auto style = [&](const TextStyle& s, std::size_t start, std::size_t end, bool ofText) {
    auto add = [&](PangoAttribute* attribute, std::size_t at, std::size_t to) {
      attribute->start_index = static_cast<guint>(at - from);
      attribute->end_index = static_cast<guint>(to - from);
      pango_attr_list_insert(attributes, attribute);
    };
    if (s.letterSpacing != 0) add(pango_attr_letter_spacing_new(toPango(s.letterSpacing / layoutScale_)), start, end);
    // The height is a multiple of the font size; Pango's factor would multiply the font's own height.
    if (s.lineHeight > 0)
      add(pango_attr_line_height_new_absolute(toPango(s.lineHeight * s.size / layoutScale_)), start, end);
    if (!s.features.empty()) add(pango_attr_font_features_new(s.features.c_str()), start, end);
    // Pango shapes the range of each font attribute apart: each part of a long cluster is a range of its own,
    // so that no shaping call holds more than one, and the marks of its tail are not looked up against its
    // letter (the font's lookups that attach a mark to the mark before it still stack them as in the whole
    // cluster, up to the part's end). Pango hands a call at most 32 feature settings, its runs' included.
    PangoFontDescription* description = describe(s, layoutScale_);
    auto cluster = ofText ? std::lower_bound(longClusters_.begin(), longClusters_.end(), start,
                                             [](const LongCluster& c, std::size_t at) { return c.end <= at; })
                          : longClusters_.end();
    for (std::size_t at = start; at < end;) {
      const bool inside = cluster != longClusters_.end() && cluster->start <= at;
      const std::size_t to =
          std::min(cluster == longClusters_.end() ? end : inside ? cluster->end : cluster->start, end);
      add(pango_attr_font_desc_new(description), at, to);
      if (inside) {
        if (cluster->tail < to) add(pango_attr_font_features_new(kUnattachedMarks), std::max(cluster->tail, at), to);
        ++cluster;
      }
      at = to;
    }
    pango_font_description_free(description);
  };
  for (const RunSpan& span : spans_)
    if (span.start < cut && span.end > from)
      style(span.style, std::max(span.start, from), std::min(span.end, cut), true);
  if (withEllipsis && !spans_.empty())
    style(spans_[runAt(cut ? cut - 1 : 0)].style, cut, cut + description_.ellipsis.size(), false);
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  applyWidth(layout, float(width_ / layoutScale_));
  return layout;
}

void Paragraph::applyWidth(PangoLayout* layout, float width) const {
  if (!(width < kMaxWrapWidth)) {
    pango_layout_set_width(layout, -1);
    return;
  }
  pango_layout_set_width(layout, toPango(std::max(0.0f, width)));
}

std::vector<Paragraph::Piece> Paragraph::wrapInPieces(std::size_t end, std::size_t pieceCharacters,
                                                       const std::function<bool()>& stopped) const {
  // Pango wraps a line at a time and shapes what is left of the text again for each, so a long word wrapped
  // at its letters costs the square of its length in one call. The text is wrapped a piece of some thousand
  // characters at a time instead: the lines that end a margin before the piece's end broke as they break in
  // the whole text, and the next piece starts where the first line after them does. A line longer than the
  // piece doubles the piece until one fits; an unwrapped text is one piece, as its lines align to its widest.
  constexpr int kMarginCharacters = 32;
  std::vector<Piece> pieces;
  const char* const text = text_.data();
  const bool wrapped = width_ / layoutScale_ < kMaxWrapWidth;
  std::size_t from = 0, characters = pieceCharacters;
  for (;;) {
    const char* at = text + from;
    for (std::size_t c = 0; wrapped && c < characters && at < text + end; ++c) at = g_utf8_next_char(at);
    const std::size_t cut = wrapped ? std::min(static_cast<std::size_t>(at - text), end) : end;
    LayoutPtr layout(makeLayout(cut, false, from));
    const int count = pango_layout_get_line_count(layout.get());
    if (cut >= end) {
      pieces.push_back({std::move(layout), from, count, 0});
      break;
    }
    const char* margin = text + cut;
    for (int c = 0; c < kMarginCharacters && margin > text + from; ++c) margin = g_utf8_prev_char(margin);
    int kept = 0;
    std::size_t next = from;
    for (int line = 1; line < count; ++line) {
      const std::size_t start = from + static_cast<std::size_t>(pango_layout_get_line_readonly(layout.get(), line)->start_index);
      if (start > static_cast<std::size_t>(margin - text)) break;
      kept = line;
      next = start;
    }
    if (kept == 0) {
      characters *= 2;
    } else {
      pieces.push_back({std::move(layout), from, kept, 0});
      from = next;
      characters = pieceCharacters;
    }
    if (stopped && stopped()) throw ParagraphStopped{};
  }
  placePieces(pieces);
  return pieces;
}

void Paragraph::placePieces(std::vector<Piece>& pieces) const {
  double top = 0;
  for (Piece& piece : pieces) {
    piece.top = top;
    if (piece.lines == 0) continue;
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout.get());
    int y0 = 0, y1 = 0;
    for (int line = 0; line < piece.lines; ++line) {
      pango_layout_iter_get_line_yrange(iter, &y0, &y1);
      if (!pango_layout_iter_next_line(iter)) break;
    }
    pango_layout_iter_free(iter);
    top += y1 / double(PANGO_SCALE) * layoutScale_;
  }
}

int Paragraph::lineCount(const std::vector<Piece>& pieces) {
  int lines = 0;
  for (const Piece& piece : pieces) lines += piece.lines;
  return lines;
}

void Paragraph::layout(float width, const std::function<bool()>& stopped, std::size_t pieceCharacters) {
  const float formerWidth = width_;
  const double formerScale = layoutScale_;
  try {
    width_ = std::isfinite(width) ? width : kUnboundedWidth;
    // Pango measures what is left of a paragraph as it wraps it, so text whose unwrapped line could pass its
    // range is laid out smaller at every width; and so is one whose lines could stack past it.
    layoutScale_ = wideScale_;
    std::vector<Piece> pieces = wrapInPieces(text_.size(), pieceCharacters, stopped);
    if (const double tall = scaleFor(lineCount(pieces) * tallestLine_); tall > layoutScale_) {
      layoutScale_ = tall;
      pieces = wrapInPieces(text_.size(), pieceCharacters, stopped);
    }
    std::size_t cut = text_.size();
    const int maxLines = description_.maxLines;
    if (maxLines > 0 && !description_.ellipsis.empty() && lineCount(pieces) > maxLines)
      cut = cutAtMaxLines(pieces);
    pieces_ = std::move(pieces);
    shownCut_ = cut;
    shownText_ = cut == text_.size() ? text_ : text_.substr(0, cut) + description_.ellipsis;
  } catch (const ParagraphStopped&) {
    width_ = formerWidth;
    layoutScale_ = formerScale;
    throw;
  }
}

std::size_t Paragraph::cutAtMaxLines(std::vector<Piece>& pieces) const {
  // Pango ellipsizes only with its own character, so the cut is found here: the longest prefix (at a
  // cursor position) that still fits in maxLines lines with the ellipsis after it. The lines before the last
  // one shown stay; the cut is looked for in that line, with the ellipsis after it on one line.
  const int maxLines = description_.maxLines;
  std::size_t piece = 0;
  int before = 0;  // lines of the pieces before `piece`
  while (before + pieces[piece].lines < maxLines) before += pieces[piece++].lines;
  const PangoLayoutLine* last = pango_layout_get_line_readonly(pieces[piece].layout.get(), maxLines - 1 - before);
  const std::size_t lastFrom = pieces[piece].from + static_cast<std::size_t>(last->start_index);
  const std::size_t limit = lastFrom + static_cast<std::size_t>(last->length);
  // The cursor positions of [from, limit], in bytes.
  const auto cursorPositions = [&](std::size_t from) {
    const char* text = text_.data() + from;
    const int bytes = static_cast<int>(limit - from);
    std::vector<PangoLogAttr> attributes(static_cast<std::size_t>(g_utf8_strlen(text, bytes)) + 1);
    pango_get_log_attrs(text, bytes, -1, pango_language_get_default(), attributes.data(),
                        static_cast<int>(attributes.size()));
    std::vector<std::size_t> cuts;
    const char* p = text;
    for (const PangoLogAttr& attribute : attributes) {
      if (attribute.is_cursor_position) cuts.push_back(static_cast<std::size_t>(p - text_.data()));
      if (p >= text + bytes) break;
      p = g_utf8_next_char(p);
    }
    if (cuts.empty()) cuts.push_back(from);
    return cuts;
  };
  const auto longestFitting = [&](const std::vector<std::size_t>& cuts, std::size_t from, int lines) {
    std::size_t low = 0, high = cuts.size() - 1;
    while (low < high) {
      const std::size_t middle = (low + high + 1) / 2;
      LayoutPtr candidate(makeLayout(cuts[middle], true, from));
      if (pango_layout_get_line_count(candidate.get()) <= lines) low = middle; else high = middle - 1;
    }
    return cuts[low];
  };
  std::vector<std::size_t> cuts = cursorPositions(lastFrom);
  if (LayoutPtr first(makeLayout(cuts.front(), true, lastFrom)); pango_layout_get_line_count(first.get()) <= 1) {
    const std::size_t cut = longestFitting(cuts, lastFrom, 1);
    pieces[piece].lines = maxLines - 1 - before;
    pieces.resize(pieces[piece].lines > 0 ? piece + 1 : piece);
    pieces.push_back({LayoutPtr(makeLayout(cut, true, lastFrom)), lastFrom, 1, 0});
    placePieces(pieces);
    return cut;
  }
  // An ellipsis that does not fit a line of its own: the cut may come in an earlier line, so the prefixes are
  // laid out whole.
  cuts = cursorPositions(0);
  const std::size_t cut = longestFitting(cuts, 0, maxLines);
  pieces.clear();
  LayoutPtr layout(makeLayout(cut, true));
  const int lines = pango_layout_get_line_count(layout.get());
  pieces.push_back({std::move(layout), 0, lines, 0});
  return cut;
}

int Paragraph::shownLines() const {
  if (shownText_.empty()) return 0;
  const int lines = lineCount(pieces_);
  return description_.maxLines > 0 ? std::min(lines, description_.maxLines) : lines;
}

ParagraphMetrics Paragraph::metrics() const {
  ParagraphMetrics m;
  m.width = width_;
  m.minIntrinsicWidth = minIntrinsic_;
  m.maxIntrinsicWidth = maxIntrinsic_;
  const int shown = shownLines();
  m.lineCount = static_cast<std::uint64_t>(shown);
  if (shown == 0) return m;
  double bottom = 0, longest = 0;
  int counted = 0;
  for (const Piece& piece : pieces_) {
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout.get());
    if (counted == 0)
      m.alphabeticBaseline =
          static_cast<float>(pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE) * layoutScale_ +
                             baselineShift(iter, shownCut_, piece.from));
    for (int i = 0; i < piece.lines && counted < shown; ++i, ++counted) {
      int y0 = 0, y1 = 0;
      pango_layout_iter_get_line_yrange(iter, &y0, &y1);
      const PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_line_get_extents(const_cast<PangoLayoutLine*>(line), nullptr, &logical);
      bottom = piece.top + y1 / double(PANGO_SCALE) * layoutScale_;
      longest = std::max(longest, logical.width / double(PANGO_SCALE) * layoutScale_ +
                                      trailingSpacing(line, shownCut_, piece.from));
      if (!pango_layout_iter_next_line(iter)) break;
    }
    pango_layout_iter_free(iter);
  }
  m.height = static_cast<float>(bottom);
  m.longestLine = static_cast<float>(longest);
  return m;
}

void Paragraph::paint(cairo_t* cr, double x, double y) const {
  const int shown = shownLines();
  if (shown == 0) return;
  const std::size_t cut = shownCut_;
  // A layout made smaller is drawn at the paragraph's size: its positions grow by the scale, and its glyphs
  // come from fonts made that much larger.
  const double k = layoutScale_;
  std::map<cairo_scaled_font_t*, cairo_scaled_font_t*> enlarged;
  const auto atSize = [&](cairo_scaled_font_t* font) -> cairo_scaled_font_t* {
    if (!font || k == 1) return font;
    cairo_scaled_font_t*& made = enlarged[font];
    if (!made) {
      cairo_matrix_t matrix, ctm;
      cairo_scaled_font_get_font_matrix(font, &matrix);
      cairo_matrix_scale(&matrix, k, k);
      cairo_scaled_font_get_ctm(font, &ctm);
      cairo_font_options_t* options = cairo_font_options_create();
      cairo_scaled_font_get_font_options(font, options);
      made = cairo_scaled_font_create(cairo_scaled_font_get_font_face(font), &matrix, &ctm, options);
      cairo_font_options_destroy(options);
    }
    return made;
  };
  std::vector<GlyphBatch> batches;
  int counted = 0;
  for (const Piece& piece : pieces_) {
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout.get());
    const PangoAlignment alignment = pango_layout_get_alignment(piece.layout.get());
    for (int lineIndex = 0; lineIndex < piece.lines && counted < shown; ++lineIndex, ++counted) {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      int top = 0, bottom = 0;
      pango_layout_iter_get_line_yrange(iter, &top, &bottom);
      const double baseline = piece.top + pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE) * k +
                              baselineShift(iter, cut, piece.from);
      // Aligned as a line that is one trailing letter spacing longer (Pango already wraps as if it were).
      const double trailing = trailingSpacing(line, cut, piece.from);
      double penX = logical.x / double(PANGO_SCALE) * k -
                    (alignment == PANGO_ALIGN_RIGHT ? trailing : alignment == PANGO_ALIGN_CENTER ? trailing / 2 : 0);
      for (GSList* r = line->runs; r; r = r->next) {
        auto* item = static_cast<PangoGlyphItem*>(r->data);
        PangoFont* font = item->item->analysis.font;
        cairo_scaled_font_t* scaled =
            atSize(font && PANGO_IS_CAIRO_FONT(font) ? pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font)) : nullptr);
        const PangoGlyphString* glyphs = item->glyphs;
        for (int g = 0; g < glyphs->num_glyphs; ++g) {
          const PangoGlyphInfo& info = glyphs->glyphs[g];
          const double advance = info.geometry.width / double(PANGO_SCALE) * k;
          const std::size_t byte = piece.from + static_cast<std::size_t>(item->item->offset + glyphs->log_clusters[g]);
          // The ellipsis takes the style of the run it follows.
          const std::size_t span = styleAt(byte, cut);
          if (batches.empty() || batches.back().span != span || batches.back().font != font ||
              batches.back().baseline != baseline) {
            batches.push_back({span, font, scaled, {}, penX, penX, piece.top + top / double(PANGO_SCALE) * k,
                               piece.top + bottom / double(PANGO_SCALE) * k, baseline});
          }
          GlyphBatch& batch = batches.back();
          if (scaled && info.glyph != PANGO_GLYPH_EMPTY && !(info.glyph & PANGO_GLYPH_UNKNOWN_FLAG))
            batch.glyphs.push_back({info.glyph, penX + info.geometry.x_offset / double(PANGO_SCALE) * k,
                                    baseline + info.geometry.y_offset / double(PANGO_SCALE) * k});
          penX += advance;
          batch.x1 = penX;
        }
      }
      if (!pango_layout_iter_next_line(iter)) break;
    }
    pango_layout_iter_free(iter);
  }

  cairo_save(cr);
  cairo_translate(cr, x, y);
  for (const GlyphBatch& b : batches) {
    const TextStyle& s = spans_[b.span].style;
    if (!s.hasBackground) continue;
    setSource(cr, s.background);
    cairo_rectangle(cr, b.x0, b.top, b.x1 - b.x0, b.bottom - b.top);
    cairo_fill(cr);
  }
  for (const GlyphBatch& b : batches) {
    const TextStyle& s = spans_[b.span].style;
    if (!b.scaled || b.glyphs.empty()) continue;
    for (const TextShadowDescription& shadow : s.shadows) {
      const double sigma = shadow.blur * 0.5;
      cairo_text_extents_t ink;
      cairo_scaled_font_glyph_extents(b.scaled, b.glyphs.data(), static_cast<int>(b.glyphs.size()), &ink);
      const double margin = std::ceil(sigma * 3) + 2;
      const double left = std::floor(b.glyphs.front().x + ink.x_bearing - margin);
      const double topEdge = std::floor(b.baseline + ink.y_bearing - margin);
      const int w = static_cast<int>(std::ceil(ink.width + 2 * margin + (b.glyphs.back().x - b.glyphs.front().x))) + 2;
      const int h = static_cast<int>(std::ceil(ink.height + 2 * margin)) + 2;
      if (w <= 0 || h <= 0 || w > 16384 || h > 16384) continue;
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
      cairo_t* m = cairo_create(mask);
      cairo_translate(m, -left, -topEdge);
      cairo_set_scaled_font(m, b.scaled);
      cairo_show_glyphs(m, b.glyphs.data(), static_cast<int>(b.glyphs.size()));
      cairo_destroy(m);
      cairo_surface_flush(mask);
      if (sigma > 0)
        separableBlur(cairo_image_surface_get_data(mask), w, h, cairo_image_surface_get_stride(mask), sigma);
      cairo_surface_mark_dirty(mask);
      setSource(cr, packColor(shadow.color));
      cairo_mask_surface(cr, mask, left + shadow.dx, topEdge + shadow.dy);
      cairo_surface_destroy(mask);
    }
  }
  // The drawing library renders no glyph of some tens of thousands of device pixels: those are filled as paths.
  constexpr double kLargestRenderedGlyph = 8192;
  cairo_matrix_t toDevice;
  cairo_get_matrix(cr, &toDevice);
  const double deviceScale = std::max(std::hypot(toDevice.xx, toDevice.yx), std::hypot(toDevice.xy, toDevice.yy));
  for (const GlyphBatch& b : batches) {
    if (!b.scaled || b.glyphs.empty()) continue;
    setSource(cr, spans_[b.span].style.color);
    cairo_set_scaled_font(cr, b.scaled);
    if (spans_[b.span].style.size * deviceScale > kLargestRenderedGlyph) {
      cairo_new_path(cr);
      cairo_glyph_path(cr, b.glyphs.data(), static_cast<int>(b.glyphs.size()));
      cairo_fill(cr);
    } else {
      cairo_show_glyphs(cr, b.glyphs.data(), static_cast<int>(b.glyphs.size()));
    }
  }
  for (const GlyphBatch& b : batches) {
    const TextStyle& s = spans_[b.span].style;
    if ((!s.underline && !s.lineThrough) || !b.font) continue;
    PangoFontMetrics* metrics = pango_font_get_metrics(b.font, nullptr);
    const double underlinePosition = pango_font_metrics_get_underline_position(metrics) / double(PANGO_SCALE) * k;
    const double underlineThickness =
        std::max(1.0, pango_font_metrics_get_underline_thickness(metrics) / double(PANGO_SCALE) * k);
    const double strikePosition = pango_font_metrics_get_strikethrough_position(metrics) / double(PANGO_SCALE) * k;
    const double strikeThickness =
        std::max(1.0, pango_font_metrics_get_strikethrough_thickness(metrics) / double(PANGO_SCALE) * k);
    pango_font_metrics_unref(metrics);
    if (s.underline) {
      // Gaps: the line is cut where glyph ink crosses it, with a margin of its own thickness.
      cairo_push_group(cr);
      setSource(cr, s.color);
      cairo_rectangle(cr, b.x0, b.baseline - underlinePosition, b.x1 - b.x0, underlineThickness);
      cairo_fill(cr);
      if (b.scaled && !b.glyphs.empty()) {
        cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
        cairo_set_scaled_font(cr, b.scaled);
        cairo_glyph_path(cr, b.glyphs.data(), static_cast<int>(b.glyphs.size()));
        cairo_set_line_width(cr, underlineThickness * 2);
        cairo_stroke_preserve(cr);
        cairo_fill(cr);
      }
      cairo_pop_group_to_source(cr);
      cairo_paint(cr);
    }
    if (s.lineThrough) {
      setSource(cr, s.color);
      cairo_rectangle(cr, b.x0, b.baseline - strikePosition, b.x1 - b.x0, strikeThickness);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
  for (const auto& [font, made] : enlarged) cairo_scaled_font_destroy(made);
}

std::size_t Paragraph::bytes() const {
  constexpr std::size_t kLayoutBytesPerTextByte = 20;
  return sizeof(Paragraph) + text_.size() + shownText_.size() * (1 + kLayoutBytesPerTextByte) +
         spans_.size() * sizeof(RunSpan);
}

double Paragraph::largestFontSize() const {
  double largest = 0;
  for (const RunSpan& span : spans_) largest = std::max(largest, span.style.size);
  return largest;
}

Paragraph* ParagraphCache::get(std::string_view description, float width, std::string& error) {
  if (!std::isfinite(width)) width = kUnboundedWidth;
  if (Entry* entry = cache_.find(description)) {
    if (entry->width != width) {
      try {
        entry->paragraph->layout(width, stopped_);
      } catch (const ParagraphStopped&) {
        error = kDrawingStopped;
        return nullptr;
      }
      entry->width = width;
    }
    return entry->paragraph.get();
  }
  CostMeter meter(stopped_);
  std::optional<ParagraphDescription> parsed = parseParagraphDescription(description, error, &meter);
  if (!parsed) {
    if (meter.hasStopped()) error = kDrawingStopped;
    return nullptr;
  }
  for (const TextRunDescription& run : parsed->runs) {
    if (run.fontSize > kMaxFontSize) {
      error = kFontSizeUnscalable;
      return nullptr;
    }
  }
  std::shared_ptr<Paragraph> paragraph;
  try {
    paragraph = std::make_shared<Paragraph>(fonts_, std::move(*parsed), stopped_);
    if (stopped_ && stopped_()) throw ParagraphStopped{};
    paragraph->layout(width, stopped_);
  } catch (const ParagraphStopped&) {
    error = kDrawingStopped;
    return nullptr;
  }
  const std::uint64_t bytes = description.size() + paragraph->bytes();
  return cache_.insert(description, Entry{paragraph, width}, 1, bytes)->paragraph.get();
}

ParagraphMetrics ParagraphCache::measure(std::string_view description, float width, std::string& error) {
  const Paragraph* paragraph = get(description, width, error);
  return paragraph ? paragraph->metrics() : ParagraphMetrics{};
}

}  // namespace tavrin::player::display
