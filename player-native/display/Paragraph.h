// Paragraphs laid out with Pango over the player's font set, and their cache by description text.
// JS thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display/LruCache.h"
#include "display/ParagraphDescription.h"
#include "display/PlayerFonts.h"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoLayoutLine PangoLayoutLine;
typedef struct _PangoLayoutIter PangoLayoutIter;

namespace tavrin::player::display {

// The widest layout width: what a width that is not finite stands for.
inline constexpr float kUnboundedWidth = 3.4028235e38f;
// The largest font size, in pixels, that the font engine scales glyphs to; a paragraph with a larger run cannot
// be made.
inline constexpr float kMaxFontSize = 65535;
inline constexpr const char* kFontSizeUnscalable = "a run's font size is above 65535, more than the font engine scales";

struct ParagraphMetrics {
  float width = 0;
  float height = 0;
  float longestLine = 0;
  float minIntrinsicWidth = 0;
  float maxIntrinsicWidth = 0;
  float alphabeticBaseline = 0;
  std::uint64_t lineCount = 0;
};

// A colour as 8-bit ARGB: each channel clamped to 0..1, times 255, rounded half away from zero.
std::uint32_t packColor(const std::array<float, 4>& rgba);

// The text style a run resolves to, in Pango's terms.
struct TextStyle {
  std::string families;  // comma-separated, the fallback family always last
  int weight = 400;      // 0..1000
  bool italic = false;
  double size = 16;
  double lineHeight = 0;  // multiplier; 0 when not set
  bool halfLeading = false;
  std::uint32_t color = 0xFF000000;
  double letterSpacing = 0;
  std::uint32_t background = 0;
  bool hasBackground = false;
  bool underline = false;
  bool lineThrough = false;
  std::vector<TextShadowDescription> shadows;  // the last listed first
  std::string features;                        // "liga=1,kern=1"
};

TextStyle toTextStyle(const PlayerFonts& fonts, const TextRunDescription& run, bool cssLeading);

// Thrown by a paragraph's making when `stopped` answered true between its passes.
struct ParagraphStopped {};

class Paragraph {
 public:
  // `stopped` (may be empty) is asked between the passes over the text: a long text gives up when it says so.
  Paragraph(const PlayerFonts& fonts, ParagraphDescription description, const std::function<bool()>& stopped = {},
            std::size_t pieceCharacters = kPieceCharacters);
  ~Paragraph();
  Paragraph(const Paragraph&) = delete;
  Paragraph& operator=(const Paragraph&) = delete;

  // The text is wrapped in pieces of about kPieceCharacters (see layout in the .cpp); `stopped` (may be
  // empty) is asked between them, and when it answers true layout throws ParagraphStopped and the paragraph
  // keeps the layout it had.
  static constexpr std::size_t kPieceCharacters = 2048;
  // The marks of a grapheme past this many characters (a letter under thousands of marks) are stacked on the
  // mark before them but not looked up against the letter (see makeLayout).
  static constexpr std::size_t kAttachedClusterCharacters = 32;
  // A grapheme of more characters is shaped in parts of this many.
  static constexpr std::size_t kShapedClusterCharacters = 4096;
  void layout(float width, const std::function<bool()>& stopped = {},
              std::size_t pieceCharacters = kPieceCharacters);
  float layoutWidth() const { return width_; }
  ParagraphMetrics metrics() const;
  // The font size of its largest run, in pixels.
  double largestFontSize() const;
  // The text as laid out: the whole text, or its prefix and the ellipsis when cut at maxLines.
  const std::string& shownText() const { return shownText_; }
  // Draws the laid-out paragraph with its top left corner at (x, y).
  void paint(cairo_t* context, double x, double y) const;
  // About the memory the paragraph and its layout hold: Pango keeps some twenty bytes a byte of text
  // (glyphs, clusters, logical attributes) for each layout.
  std::size_t bytes() const;

 private:
  struct RunSpan {
    std::size_t start;
    std::size_t end;
    TextStyle style;
  };
  struct LayoutDeleter {
    void operator()(PangoLayout* layout) const;
  };
  using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;
  // Consecutive lines of the paragraph: the first `lines` lines of a layout of its text from byte `from`,
  // drawn `top` px below the paragraph's top.
  struct Piece {
    LayoutPtr layout;
    std::size_t from = 0;
    int lines = 0;
    double top = 0;
  };
  // The lines of the text's bytes [0, end), wrapped piece by piece at the width (see layout).
  std::vector<Piece> wrapInPieces(std::size_t end, std::size_t pieceCharacters,
                                  const std::function<bool()>& stopped) const;
  void placePieces(std::vector<Piece>& pieces) const;
  static int lineCount(const std::vector<Piece>& pieces);
  // Cuts the pieces at maxLines lines with the ellipsis after the last; the bytes of the text kept.
  std::size_t cutAtMaxLines(std::vector<Piece>& pieces) const;
  // The layout of the text's bytes [from, cut), with the ellipsis after them when asked.
  PangoLayout* makeLayout(std::size_t cut, bool withEllipsis, std::size_t from = 0) const;
  // The widest line of the text unwrapped, measured in pieces (see the .cpp).
  double unwrappedWidth(std::size_t pieceCharacters, const std::function<bool()>& stopped) const;
  // The same for the text's bytes [begin, end).
  double unwrappedWidth(std::size_t begin, std::size_t end, std::size_t pieceCharacters,
                        const std::function<bool()>& stopped) const;
  // Whether a long grapheme's next part starts at the byte.
  bool splitsCluster(std::size_t byte) const;
  // The widest line with every word on its own line.
  double narrowestWidth(std::size_t pieceCharacters, const std::function<bool()>& stopped) const;
  void applyWidth(PangoLayout* layout, float width) const;
  int shownLines() const;
  std::size_t runAt(std::size_t byte) const;
  // The run styling a byte of a layout whose text is cut there and followed by the ellipsis.
  std::size_t styleAt(std::size_t byte, std::size_t cut) const;
  // The letter spacing after the line's last letter, which Pango leaves out; `from` is where the layout's
  // text starts in the paragraph's.
  double trailingSpacing(const PangoLayoutLine* line, std::size_t cut, std::size_t from = 0) const;
  // The widest of a layout's lines, with its trailing letter spacing.
  double widestLine(PangoLayout* layout, std::size_t from) const;
  // How far the line's baseline lies below Pango's: without half leading a set line height is shared
  // between ascent and descent in their own proportion, where Pango halves it.
  double baselineShift(PangoLayoutIter* iter, std::size_t cut, std::size_t from = 0) const;

  ParagraphDescription description_;
  std::string text_;
  std::vector<RunSpan> spans_;
  // The graphemes of more than kAttachedClusterCharacters characters, in parts of at most
  // kShapedClusterCharacters, in bytes, in order: where each part starts, where its characters past the
  // grapheme's first kAttachedClusterCharacters start, and where it ends.
  struct LongCluster {
    std::size_t start, tail, end;
  };
  std::vector<LongCluster> longClusters_;
  PangoContext* context_ = nullptr;
  // The lines drawn: the whole text, or the text cut at maxLines with the ellipsis after it.
  std::vector<Piece> pieces_;
  std::string shownText_;
  std::size_t shownCut_ = 0;  // bytes of the text before the ellipsis
  float width_ = 0;
  float minIntrinsic_ = 0;
  float maxIntrinsic_ = 0;
  // Pango's measures times these are the paragraph's: the scale its intrinsic widths and unwrapped layouts
  // are made at (above 1 for text whose line could pass Pango's range), and that of the layout drawn now.
  double wideScale_ = 1;
  double layoutScale_ = 1;
  // The most one line of the paragraph can be tall, in px.
  double tallestLine_ = 0;
};

// Besides its entries, the cache bounds the bytes its paragraphs hold: one of 250,000 characters is some 5 MB.
class ParagraphCache {
 public:
  static constexpr std::uint64_t kCapacity = 1024;
  static constexpr std::uint64_t kByteBudget = 67108864;  // 64 MiB
  struct Entry {
    std::shared_ptr<Paragraph> paragraph;
    float width = 0;
  };

  // `stopped` (may be empty): making a paragraph gives up once it answers true.
  ParagraphCache(const PlayerFonts& fonts, std::function<bool()> stopped = {})
      : fonts_(fonts), stopped_(std::move(stopped)) {}

  // The paragraph laid out at width, or null with the message in error. Valid until the next insert or clear.
  Paragraph* get(std::string_view description, float width, std::string& error);
  // All zeros when get fails.
  ParagraphMetrics measure(std::string_view description, float width, std::string& error);
  void clear() { cache_.clear(); }
  CacheStats stats() const { return cache_.stats(); }
  std::uint64_t bytes() const { return cache_.bytes(); }

 private:
  const PlayerFonts& fonts_;
  std::function<bool()> stopped_;
  LruCache<Entry> cache_{kCapacity, kByteBudget};
};

}  // namespace tavrin::player::display
