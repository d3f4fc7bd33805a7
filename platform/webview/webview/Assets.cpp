/*
 * Turns a request path into the key of a stored asset, picks a content type from a key, and
 * unpacks a brotli stream. Key building decodes percent escapes first and then checks segments on
 * the decoded text, handing a refusal back as a value, while decompression reports bad data by
 * throwing. The functions share no mutable state and none of them consults an asset table, so a
 * returned key may still match no entry.
 */
#include "webview/Assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "url/Percent.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kIndexKey = "/index.html";
constexpr std::string_view kNotAbsolute = "the asset path must begin with a slash";
constexpr std::string_view kDotSegment = "the asset path holds a dot segment";
constexpr std::string_view kEmptySegment = "the asset path holds an empty segment";
constexpr std::string_view kEncodedDot = "the asset path holds an encoded dot or separator";
constexpr std::string_view kBadEscape = "the asset path holds a malformed percent escape";
constexpr std::string_view kBadCharacter = "the asset path holds a backslash or a control character";
constexpr std::string_view kCorruptStream = "the asset's brotli stream is corrupt";
constexpr std::string_view kTruncatedStream = "the asset's brotli stream is truncated";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kContentTypes = {
    ContentType{".html", "text/html"},
    ContentType{".js", "text/javascript"},
    ContentType{".mjs", "text/javascript"},
    ContentType{".css", "text/css"},
    ContentType{".json", "application/json"},
    ContentType{".map", "application/json"},
    ContentType{".wasm", "application/wasm"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".png", "image/png"},
    ContentType{".ico", "image/x-icon"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".woff", "font/woff"},
    ContentType{".txt", "text/plain"},
};

}  // namespace

std::variant<std::string, AssetRefusal> assetKeyForPath(std::string_view path) {
  if (path.empty() || path == "/") return std::string(kIndexKey);
  if (path.front() != '/') return AssetRefusal{std::string(kNotAbsolute)};

  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Each escape is decoded once: "%2561" becomes the text "%61", not "a". A negative result
      // marks a malformed escape and has to be caught before the cast to char.
      const int escaped = ::tavrin::url::percentEscapeValue(path, i);
      if (escaped < 0) return AssetRefusal{std::string(kBadEscape)};
      const char value = static_cast<char>(escaped);
      // An encoded dot or separator only ever serves to slip past the segment checks below.
      if (value == '.' || value == '/' || value == '\\') return AssetRefusal{std::string(kEncodedDot)};
      c = value;
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    }
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and would
    // be refused as a control character. Decoded values pass through here too, so "%00" is
    // refused.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return AssetRefusal{std::string(kBadCharacter)};
    }
    decoded.push_back(c);
  }

  // Begins after the leading slash. The bound includes the size itself, so "/docs/" is read as
  // "docs" and then an empty segment at offset 6, which is the end and passes; "//a" has its empty
  // segment at offset 1 and is refused.
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + start, end - start);
    if (segment == "." || segment == "..") return AssetRefusal{std::string(kDotSegment)};
    // A trailing slash names a folder, which the table does not hold; inner empty segments are refused.
    if (segment.empty() && end != decoded.size()) return AssetRefusal{std::string(kEmptySegment)};
    start = end + 1;
  }
  return decoded;
}

std::string_view contentTypeFor(std::string_view key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot counts only after the last slash: "/v1.2/readme" has no extension, and "/app.js.map" is
  // looked up as ".map". The comparison is case-sensitive, so ".PNG" gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view extension = key.substr(dot);
    for (const auto& entry : kContentTypes) {
      if (entry.extension == extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

Bytes decompressBrotli(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw std::bad_alloc();
  Bytes out;
  // The decoder advances these two as it consumes input, so they must outlive a single round of
  // the loop; the output pair is reset each round to reuse the chunk.
  size_t availableIn = stream.size();
  const uint8_t* nextIn = stream.data();
  std::array<uint8_t, 64 * 1024> chunk{};
  for (;;) {
    size_t availableOut = chunk.size();
    uint8_t* nextOut = chunk.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn,
                                                               &availableOut, &nextOut, nullptr);
    // nextOut now points just past the bytes written. Appending before looking at the result keeps
    // the last, partly filled chunk.
    out.insert(out.end(), chunk.data(), nextOut);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after a complete stream mean the entry is not what the packer wrote.
        if (availableIn != 0) throw std::runtime_error(std::string(kCorruptStream));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The whole stream was offered from the first call, so a request for more input means its
      // end is absent. An empty stream ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        throw std::runtime_error(std::string(kTruncatedStream));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        throw std::runtime_error(std::string(kCorruptStream));
    }
  }
}

}  // namespace tavrin::webview
