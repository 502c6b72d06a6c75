// What the root part and the BitTorrent process share beside the messages (see
// daemon/torrent/engine.cpp): the names inside a torrent task's temporary directory.
#pragma once

namespace torvale::daemon {

inline constexpr char kTorrentName[] = "task.torrent"; // the stored torrent file
inline constexpr char kResumeName[] = "resume";        // the engine's resume data
inline constexpr char kFilesDir[] = "files";           // the torrent's files while it downloads
inline constexpr char kEngineProgram[] = "torvale-torrent";

// A torrent that found no peer for the stall time gives up its slot and waits.
inline constexpr char kNoteNoPeers[] = "no peers";
inline constexpr char kReasonNoPeers[] = "waiting: no peers";

} // namespace torvale::daemon
