#pragma once
// The file an export is written to under its partial name, and moving it into place. The program names the
// folder's files, so nothing here follows a link or writes through an entry it did not create.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tavrin::player {

// One partial file open for writing. JS thread only. A failure is sticky: once a write or the close failed,
// the file counts as failed for good.
class ExportFile {
 public:
  // Removes a stale entry of the partial name (a link is removed, not followed), then creates the file anew:
  // exclusive, never through a link, mode 0666 less the umask. failed() tells whether that worked.
  explicit ExportFile(const std::filesystem::path& partial);
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // Appends every byte, or marks the file failed.
  void write(const uint8_t* data, size_t length);
  // Closes the descriptor (once); a failed close marks the file failed.
  void close();
  bool failed() const { return failed_; }
  // Whether the constructor made the file, so that only a file of ours is ever removed.
  bool created() const { return created_; }

 private:
  int fd_ = -1;
  bool failed_ = false;
  bool created_ = false;
};

// Renames partial to final, replacing a file of that name; false on any error.
bool moveIntoPlace(const std::filesystem::path& partial, const std::filesystem::path& final);
// Removes the partial file if it is there, ignoring errors; never removes a folder.
void removePartial(const std::filesystem::path& partial);

}  // namespace tavrin::player
