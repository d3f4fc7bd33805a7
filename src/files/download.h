// Downloads into a place that the user picked: the address must be https, the target must be in the
// file-system scope and outside the application's data folders. The body goes to a new file beside
// the target, which replaces the target only once complete, so a failed download leaves it as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/access.h"
#include "url/Url.h"
#include "webview/FsScope.h"
#include "webview/Https.h"

namespace tavrin::shell::files {

// Managed by whoever needs the client set otherwise (tests: a private CA, a short read timeout).
struct DownloadSettings {
  webview::HttpsOptions https;
};

std::variant<url::Url, Failure> download_url(std::string_view text);

// The canonical target, or "<path> was not picked in a save dialog".
std::variant<std::string, Failure> download_target(const webview::FsScope& scope, const std::vector<std::string>& dataDirs,
                                                   std::string_view path);

// Where the body goes while it arrives: a new file in the target's folder, made when the answer was accepted.
class PartialFile {
 public:
  explicit PartialFile(std::string target) : target_(std::move(target)) {}
  ~PartialFile();  // removes the file unless it was committed
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Creates the file exclusively (no link followed, 0666 before the umask); the system's error text.
  std::optional<std::string> create();
  // Flushes, closes and renames the file over the target; the system's error text.
  std::optional<std::string> commit();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Fetches the address and hands each piece of an accepted (2xx) answer's body to `onChunk`, after
// `onStart`; the client's error text, or the first error of a callback.
std::optional<std::string> fetch(const webview::HttpsOptions& options, const url::Url& address,
                                 const std::function<std::optional<std::string>()>& onStart,
                                 const std::function<std::optional<std::string>(std::string_view)>& onChunk);

// Writes one piece of the body completely; the system's error text.
std::optional<std::string> write_body(int fd, std::string_view bytes);

// The whole download; the first error's text, or nothing once the target holds the body.
std::optional<std::string> files_download(const webview::HttpsOptions& options, const webview::FsScope& scope,
                                          const std::vector<std::string>& dataDirs, std::string_view url,
                                          std::string_view path);

// The command: {url, path} -> null.
void files_download_command(webview::Invoke& call);

}  // namespace tavrin::shell::files
