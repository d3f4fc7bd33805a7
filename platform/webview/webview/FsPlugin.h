// The file-system plugin "fs": file operations for pages, each path bounded by the application's
// file-system scope and the scope entries of the calling window's grants. Paths are absolute.
//
// Commands ("plugin:fs|<command>", JSON arguments):
//   exists     {path}                       -> bool
//   stat       {path}                       -> {isFile, isDirectory, isSymlink, size, mtime, atime, mode, ...}
//   read_dir   {path}                       -> [{name, isDirectory, isFile, isSymlink}] in name order
//   read_file  {path}                       -> the bytes
//              (read_file, stat, open and write_file refuse a file whose other name is denied: a hard link)
//   write_file {path, data: [bytes], options?: {append, create, createNew, mode}}, or a raw body with the
//              percent-encoded path in the header "path" and the options as JSON in the header "options"
//   mkdir      {path, options?: {recursive, mode}}
//   remove     {path, options?: {recursive}}
//   rename     {oldPath, newPath}
//   open       {path, options?: {read, write, append, truncate, create, createNew, mode}} -> resource id
//   write      {rid, data: [bytes]}, or a raw body with the id in the header "rid" -> bytes written; judged
//              again at each call, so a handle whose file the scope no longer allows writes nothing
//   close      {rid}
//   watch      {paths: [path], options?: {recursive}, onEvent: channel} -> watch id; changes arrive as
//              {"type": "create"|"modify"|"remove"|"rename"|"any", "paths": [path]} until the page goes;
//              a watched folder that moved adds "watch": "moved" (paths [old, new]) or "stopped" (FsWatch.h)
//   unwatch    {rid}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kFsPlugin = "fs";

Plugin fsPlugin();

}  // namespace tavrin::webview
