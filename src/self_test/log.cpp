#include "self_test/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "files.h"
#include "player/text.h"
#include "self_test/trace.h"

namespace tavrin::shell::self_test {

namespace {

constexpr std::string_view kLogExtension = "log";
constexpr std::string_view kJoin = " | ";
constexpr std::string_view kTracePrefix = "self-test: ";
constexpr std::string_view kCouldNotLog = "the self-test could not log to ";

// One write, so that a line never mixes with another thread's.
void toStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string log_path(std::string_view report) {
  size_t slash = report.rfind('/');
  size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = report.rfind('.');
  // A name whose only dot leads it (".hidden") has no extension.
  bool hasExtension = dot != std::string_view::npos && dot > nameStart;
  std::string path(hasExtension ? report.substr(0, dot) : report);
  return path + "." + std::string(kLogExtension);
}

std::string log_line(long pid, std::string_view text) {
  std::string line = std::to_string(pid) + " ";
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    if (!first) line += kJoin;
    line += piece;
    first = false;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return line;
}

void log_for(const std::optional<Request>& request, std::string_view text) {
  toStandardError(std::string(text) + "\n");
  if (!request) return;
  std::string path = log_path(request->report);
  const std::string line = log_line(static_cast<long>(::getpid()), text) + "\n";
  int error = files::write_all(path, line, files::Mode::Append);
  // A report in a folder not made yet (the run makes it later, or the report makes it) keeps its first lines.
  if (error == ENOENT) {
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
    if (!made) error = files::write_all(path, line, files::Mode::Append);
  }
  if (error) {
    // Told on standard error only: logging this to the file would fail the same way.
    toStandardError(std::string(kCouldNotLog) + path + ": " + player::text::os_error(error) + "\n");
  }
}

void log(std::string_view text) { log_for(request(), text); }

void trace(std::string_view text) {
  if (!request()) return;
  log(std::string(kTracePrefix) + std::string(text));
}

}  // namespace tavrin::shell::self_test
