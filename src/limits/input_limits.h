// Every bound the shell holds an input from outside to (the page's command bodies, the files it reads,
// the answers of the servers it asks, the peers it listens to), each with the text the sender is told
// past it. The inputs read their bounds here and nowhere else; the README's inventory lists where each
// is enforced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::limits {

// ---- JSON from outside -------------------------------------------------------------------------------
// Copies, comparisons and writes of a JSON value recurse once per level; a value deeper than this could
// overflow a thread's stack. Every reader of outside JSON refuses deeper texts, so nothing in the shell
// ever holds one. (Depth counts containers: "1" is 0 deep, "[1]" 1, "[[1]]" 2.)
inline constexpr size_t kMaxJsonDepth = 10000;
inline constexpr std::string_view kJsonTooDeep = "the JSON nests deeper than 10000 levels";

// ---- Command bodies and headers (the page's calls) ---------------------------------------------------
inline constexpr size_t kMaxBodyBytes = 128u * 1024 * 1024;
inline constexpr std::string_view kBodyTooLarge = "the command's body is larger than 134217728 bytes";
inline constexpr std::string_view kBodyTooDeep = "the command's arguments nest deeper than 10000 levels";
// Values and keys of a JSON body together: each costs tens of bytes once read, whatever its text's length,
// and a command that copies a value on the main thread (a store's get) takes about 0.2 µs for each.
inline constexpr size_t kMaxBodyValues = 1u << 18;
inline constexpr std::string_view kBodyTooManyValues = "the command's arguments hold more than 262144 values";
// What the allocator may keep free at the top of a heap, and the block size it maps on its own: after a
// large body the shell's memory comes back to within a few of these of where it was.
inline constexpr size_t kAllocatorTrimBytes = 1u << 20;
inline constexpr size_t kAllocatorMapBytes = 32u << 20;
// Every header's name and value together; the page's own calls carry a few short ones.
inline constexpr size_t kMaxHeaderBytes = 64u * 1024;
inline constexpr std::string_view kHeadersTooLarge = "the command's headers are larger than 65536 bytes";

// ---- The file-system plugin's reads and writes (`read_file`, `write_file`, `open`) ---------------------
// A file read whole is answered as one body, so it is held to what a body may carry.
inline constexpr uint64_t kMaxReadFileBytes = kMaxBodyBytes;
inline constexpr std::string_view kReadFileTooLarge = "the file is larger than 134217728 bytes";
// FIFOs, devices and sockets: opening or reading one can wait for ever on another process.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// The plugin's calls running at once on the blocking pool (of 8 workers); the rest wait in order, so
// the store, the dialogs and the updater always find a worker.
inline constexpr size_t kMaxFsCallsAtOnce = 4;

// ---- The key-value store's files ("state.json") ------------------------------------------------------
// A file larger than this, or holding more values, is not read: the store does not open ("<file> could
// not be read: larger than 268435456 bytes"), and the file stays as it is.
inline constexpr uint64_t kMaxStoreFileBytes = 256u * 1024 * 1024;
inline constexpr size_t kMaxStoreValues = 4u << 20;
inline constexpr std::string_view kStoreTooManyValues = " holds more than 4194304 values";
// A stored value deeper than kMaxJsonDepth (below its key) is dropped at opening with this line.
inline constexpr std::string_view kStoredValueTooDeep = "a stored value nests deeper than 10000 levels and is dropped: ";

// ---- Window state ("window-state.json") ---------------------------------------------------------------
// A larger file is not read ("the window state could not be read: larger than 1048576 bytes"): the windows
// open at their configured geometry.
inline constexpr uint64_t kMaxWindowStateFileBytes = 1u * 1024 * 1024;
// X11 windows (and so GTK's) are at most 32767 pixels on a side, the frame and shadows GTK adds included,
// and X11 places them at 16-bit coordinates. A kept size is also held to the largest screen, and a
// position to the screens (one on none is not restored).
inline constexpr int kMaxWindowSide = 16384;
inline constexpr int kMaxWindowCoordinate = 32767;
inline constexpr std::string_view kWindowStateClamped = "the kept window geometry does not fit the screens and is clamped: ";

// ---- The updater's manifest and package ---------------------------------------------------------------
inline constexpr uint64_t kMaxManifestBytes = 1u * 1024 * 1024;
// The package may announce its size in the manifest ("size"); it is never larger than this.
inline constexpr uint64_t kMaxPackageBytes = 512u * 1024 * 1024;
inline constexpr std::string_view kPackageTooLarge = "the update package is larger than ";  // then "<n> bytes"
// A check (every endpoint together) ends after this long, however slowly a server answers.
inline constexpr std::chrono::seconds kUpdateCheckTime{60};
inline constexpr std::string_view kUpdateCheckTooSlow = "the update check took longer than ";  // then "60000 ms"
// A download ends after this long.
inline constexpr std::chrono::seconds kUpdateDownloadTime{30 * 60};

// ---- Crash reports ------------------------------------------------------------------------------------
// A listed record whose text is left out says why under "cut"; the oldest record listed says how many
// older ones were left out under "olderLeftOut".
// A record larger than this is listed without its text (the hook itself writes well under it).
inline constexpr uint64_t kMaxCrashRecordBytes = 1048576;
inline constexpr std::string_view kCrashRecordTooLarge = "the record is larger than 1048576 bytes";
// The texts of one listing together, newest first; older records past it are listed without their text.
inline constexpr uint64_t kMaxCrashListBytes = 4u * 1024 * 1024;
inline constexpr std::string_view kCrashListFull = "the listing's 4194304 bytes went to newer records";
// The newest records a listing holds.
inline constexpr size_t kMaxCrashListRecords = 100;

// ---- Listeners: what others on the desktop and the network send, on its way to the page -----------------
// A later launch's command line (any bus client may call Launch on the single-instance name): the
// arguments after the program's name that are read (the rest are never converted) and the longest one
// taken as a link; past either the rest is dropped with a line on standard error at the 1st, 2nd, 4th …
// such launch, and the launch still brings the window forward. The bus itself bounds a whole call (its
// message size).
inline constexpr size_t kLaunchArguments = 64;
inline constexpr size_t kLinkBytes = 1u << 20;
inline constexpr std::string_view kLaunchTrimmed = "a later launch's command line was cut to what a link may hold: ";
// Later launches waiting for the launch thread; past it the oldest is dropped, with a line on standard
// error at the 1st, 2nd, 4th … drop.
inline constexpr size_t kWaitingLaunches = 64;
inline constexpr std::string_view kLaunchesDropped =
    "later launches came faster than they could be handled; dropped so far: ";
// Paced app events (deep links opened, media-player presses): every one goes to the page, in order, those
// that came while the page ran the ones before together at its next turn, which comes at most every
// kPacedTurnMs. Only what waits for a stalled page is bounded, far above any burst a person or a desktop
// makes (each of 64 links of a launch may hold kLinkBytes): past it the oldest waiting is dropped and the
// page is told the count ("app://events-dropped").
inline constexpr size_t kPacedWaiting = 65536;
inline constexpr size_t kPacedWaitingBytes = 96u << 20;
inline constexpr unsigned kPacedTurnMs = 100;
// The mDNS cache: the instances of a browsed type it holds (as many as a browse may report), shared among
// their senders (each new one has its equal share, made by the oldest of whoever holds the most, and a
// sender at its share makes room by its own oldest unanswered one), how long an instance nobody answers for
// (no SRV and TXT) is kept, and the longest any record is kept without being heard again (refresh queries
// ask before).
inline constexpr size_t kMdnsInstancesPerType = 64;
inline constexpr uint32_t kMdnsUnansweredTtl = 30;
inline constexpr uint32_t kMdnsLongestTtl = 600;

}  // namespace tavrin::limits
