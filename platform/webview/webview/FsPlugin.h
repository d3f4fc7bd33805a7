// The file-system plugin "fs": file operations for pages, each path bounded by the application's
// file-system scope and the scope entries of the calling window's grants. Paths are absolute.
//
// Commands ("plugin:fs|<command>", JSON arguments):
//   exists     {path}                       -> bool
//   stat       {path}                       -> {isFile, isDirectory, isSymlink, size, mtime, atime, mode, ...}
//   read_dir   {path}                       -> [{name, isDirectory, isFile, isSymlink}] in name order
//   read_file  {path}                       -> the bytes
//   write_file {path, data: [bytes], options?: {append, create, createNew, mode}}, or a raw body with the
//              percent-encoded path in the header "path" and the options as JSON in the header "options"
//   mkdir      {path, options?: {recursive, mode}}
//   remove     {path, options?: {recursive}}
//   rename     {oldPath, newPath}
//   open       {path, options?: {read, write, append, truncate, create, createNew, mode}} -> resource id
//   write      {rid, data: [bytes]}, or a raw body with the id in the header "rid" -> bytes written
//   close      {rid}
//   watch      {paths: [path], options?: {recursive}, onEvent: channel} -> watch id; changes arrive as
//              {"type": "create"|"modify"|"remove"|"rename"|"any", "paths": [path]} until the page goes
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
