// The command dispatcher: binds each of the application's command names to its implementation, reads
// its arguments in declared order and answers synchronously or from a task on the async runtime.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "webview/App.h"

namespace tavrin::shell::dispatcher {

// Waits: commands that may wait on a person (a portal's picker) run on threads of their own, so that no
// worker of the runtime waits with them.
enum class Mode { Sync, Async, Waits };

// The feature that implements a command.
enum class Owner {
  CrashReports,
  HostInfo,
  Navigation,
  LocalNetwork,
  SelfTest,
  FileAccess,
  Downloads,
  PlayerHost,
  Frames,
  AudioBridge,
  Midi,
  NetworkMedia,
  NowPlaying,
};

enum class ArgKind {
  Text, OptText, Bool, U16, U32, U64, OptU32, OptU64, F64, TextList, U32List, ByteList, TextMap, Record, OptRecord,
  RecordList, Channel,
  Feature,  // a local-network feature: its name, or an object whose one member is that name holding null
  RawBody,  // the request's body through ipc_body::bytes; `key` holds the refusal message
};

struct Arg {
  std::string_view key;
  ArgKind kind;
};

using Implementation = void (*)(webview::Invoke& call);

struct Command {
  std::string_view name;
  Mode mode;
  Owner owner;
  std::vector<Arg> args;
  Implementation run;
};

const std::vector<Command>& table();

// Hands a task to the async runtime.
using Spawn = std::function<void(webview::Task task)>;

// False for a name outside the table. The call's reply is used exactly once either way it is handled.
// `Waits` commands go to `spawnWaiting`, or to `spawn` without it.
bool dispatch(webview::Invoke& call, const Spawn& spawn, const Spawn& spawnWaiting = nullptr);

// The invoke handler of the application: spawns on the application's runtime.
bool handle(webview::Invoke& call);

// Joins the threads of `Waits` commands; their waits must have been cancelled first. Main thread, at exit.
void join_waiting_commands(webview::App& app);

// What a command of a feature that is not built yet answers.
std::string notAvailableMessage(Owner owner);

}  // namespace tavrin::shell::dispatcher
