/*
 * Turns the page's artwork into a PNG file and tells the system's media controls its address.
 * Resolve yields the PNG bytes, either decoded from base64 or drawn as a plain square in the
 * fallback color. Set_artwork then moves the work off the runtime to set_artwork_now, which writes
 * the file, stores its URI in the shared player state and signals a change. Failures come back as
 * text, apart from a failed signal, which is only logged.
 */
#include "now_playing/artwork.h"

#include <glib.h>
#include <png.h>

#include <cstdio>

#include "webview/App.h"

namespace tavrin::shell::now_playing::artwork {

namespace {

constexpr std::string_view kOverLimit = "the artwork is over 4194304 bytes, so it was not shown";
constexpr std::string_view kNotBase64 = "the artwork is not base64: ";
constexpr std::string_view kNotPng = "the artwork is not a PNG";
constexpr std::string_view kSquareFailed = "the fallback square could not be drawn: ";
constexpr std::string_view kNoCacheFolder = "the app has no cache folder for the artwork: ";
constexpr std::string_view kNotWritten = "the artwork could not be written: ";
constexpr const char* kCouldNotUpdate = "the system's media controls could not be updated: %s\n";
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Returns -1 for anything else, which parse_color tests before it combines two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::variant<Color, std::string> parse_color(std::string_view text) {
  const std::string refusal = "the fallback color " + quoted(text) + " is not #rrggbb";
  if (text.size() != 7 || text[0] != '#') return refusal;
  Color color{};
  for (size_t i = 0; i < 3; ++i) {
    // Component i has its digits at 1 + 2i and 2 + 2i, after the '#': "#1a2B3c" gives 26, 43 and
    // 60. The length check above keeps these indexes in range.
    int high = hexDigit(text[1 + 2 * i]);
    int low = hexDigit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return refusal;
    color[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return color;
}

std::variant<Bytes, std::string> square(const Color& color) {
  // Three bytes a pixel with no padding between rows, which matches PNG_FORMAT_RGB and the row
  // stride of 0 given below.
  Bytes pixels(static_cast<size_t>(kSquareSide) * kSquareSide * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = color[0];
    pixels[i + 1] = color[1];
    pixels[i + 2] = color[2];
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kSquareSide;
  image.height = kSquareSide;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    // The message lives inside the image structure, so it is copied before the structure is
    // released.
    std::string error = std::string(kSquareFailed) + image.message;
    png_image_free(&image);
    return error;
  }
  Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string error = std::string(kSquareFailed) + image.message;
    png_image_free(&image);
    return error;
  }
  // The second call stores the number of bytes it wrote in size, and the buffer is trimmed to it.
  png.resize(size);
  return png;
}

// The color is checked even when a PNG is given, so a bad color always fails. The square stands in
// only for absent artwork; broken artwork is an error.
std::variant<Bytes, std::string> resolve(const std::optional<std::string>& png, std::string_view color) {
  auto parsed = parse_color(color);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  if (!png) return square(std::get<Color>(parsed));
  // Measured on the text first, so an oversized input is refused before memory goes into decoding
  // it. The decoded size is checked again below.
  if (png->size() > kMaxBase64Bytes) return std::string(kOverLimit);
  auto decoded = decode_base64(*png);
  if (auto* error = std::get_if<std::string>(&decoded)) return std::string(kNotBase64) + *error;
  Bytes& bytes = std::get<Bytes>(decoded);
  if (bytes.size() > kMaxPngBytes) return std::string(kOverLimit);
  // Only the 8 signature bytes are compared, so data that is damaged further on still passes. The
  // length test comes first to keep the comparison inside the buffer.
  if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return std::string(kNotPng);
  // Bytes refers into the decoded variant, so without the move the whole picture would be copied.
  return std::move(bytes);
}

// When the path is absent, error says why; set_artwork_now appends it to its own message.
CacheFolder cache_folder_of(webview::App* app) {
  if (app == nullptr) return {std::nullopt, "the application is not running"};
  const std::string& cache = app->folders().cache;
  if (cache.empty()) return {std::nullopt, "no cache folder is known for this user"};
  return {cache, {}};
}

std::optional<std::string> set_artwork_now(mpris::Controller& controller, const CacheFolder& folder,
                                           std::span<const uint8_t> png) {
  std::lock_guard lock(controller.mutex);
  // The store is made once and kept, so the folder matters only until the first call that finds a
  // path. A call without one leaves it unset, and a later call can try again.
  if (!controller.artwork) {
    if (!folder.path) return std::string(kNoCacheFolder) + folder.error;
    controller.artwork.emplace(std::filesystem::path(*folder.path) / kFolder);
  }
  auto written = controller.artwork->replace(png);
  if (auto* error = std::get_if<std::string>(&written)) return std::string(kNotWritten) + *error;
  const std::filesystem::path& path = std::get<std::filesystem::path>(written);
  if (!path.is_absolute()) return "the artwork's path " + path.string() + " is not absolute";
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = "the artwork's path " + path.string() + " is not absolute: " + error->message;
    g_error_free(error);
    return text;
  }
  // Copied so that the GLib string can be freed at once.
  std::string url = uri;
  g_free(uri);
  bool signal = false;
  {
    // Taken inside the controller's lock, in that order, and released before the signal goes out.
    std::lock_guard stateLock(controller.state->mutex);
    auto& state = controller.state->state;
    // Compared before art_url is overwritten. An unchanged URL or a state without a title sends no
    // signal, though the URL is stored in either case.
    signal = state.art_url != url && state.title.has_value();
    state.art_url = url;
  }
  if (signal && controller.connection) {
    mpris::Changes changes;
    changes.title_changed = true;
    // The artwork is already in place by now, so a failed signal is logged and the call still
    // succeeds.
    if (auto failure = mpris::notify(*controller.connection, changes)) {
      std::fprintf(stderr, kCouldNotUpdate, failure->c_str());
      std::fflush(stderr);
    }
  }
  return std::nullopt;
}

// The pointer to the PNG must not be null. A failure to run the work at all takes precedence over
// the answer, which the work fills in by reference.
std::optional<std::string> set_artwork(webview::App* app, std::shared_ptr<const Bytes> png) {
  std::optional<std::string> answer;
  CacheFolder folder = cache_folder_of(app);
  auto failure = mpris::off_runtime([&] { answer = set_artwork_now(mpris::controller(), folder, *png); });
  return failure ? failure : answer;
}

}  // namespace tavrin::shell::now_playing::artwork
