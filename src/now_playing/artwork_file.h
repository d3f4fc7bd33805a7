// Keeps the one PNG file that the desktop's media controls show: each picture is a new numbered file in
// the folder it is given, the file it replaces is deleted, and files of earlier runs are cleared away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tavrin::shell::now_playing::artwork_file {

// Not shared between threads: its holder's lock guards it.
class ArtworkFile {
 public:
  // Removes every "artwork-*.png" left in the folder; a folder that cannot be listed is no error.
  explicit ArtworkFile(std::filesystem::path dir);

  // Writes "artwork-{next}.png" and then deletes the current file. Answers the new path, or the
  // system's error text with the current file kept (the number is used either way).
  std::variant<std::filesystem::path, std::string> replace(std::span<const uint8_t> bytes);

  // Deletes the current file, if any; a file already gone is no error, any other failure one line on
  // standard error.
  void remove();

  const std::optional<std::filesystem::path>& current() const { return current_; }
  uint64_t next() const { return next_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> current_;
  uint64_t next_ = 0;
};

}  // namespace tavrin::shell::now_playing::artwork_file
