// Hints: what a person at a terminal is told to do next, after a
// command's own output ("planestore: hint: ..."). A command collects them
// as it goes and the driver prints them at its end (finish_hints). Where
// standard error is no terminal nothing is looked at, collected or
// printed, so a pipe or a file gets exactly the output documented: every
// function here does nothing unless hints_wanted().
#pragma once

#include <string>

#include "pipeline/stream.h"

struct volume_config;
struct opened_volume;
struct retrieved_file;
struct verdict;

// Whether this run gives hints: standard error is a terminal (decided as
// for the progress line).
bool hints_wanted();

// Adds one hint: its text, which follows "hint: ".
void add_hint(std::string text);

// sink (none: nothing written), noting in wrong the planes the correction
// changed in the last attempt it saw (an attempt starts again at offset
// 0, and the one that verified is the last to run whole). sink itself when
// no hints are wanted, so the retrieval runs as it always does.
chunk_sink noting_changes(const chunk_sink& sink, unsigned& wrong);

// After read or check: vol as the retrieval left it (opened for a lookup,
// with its data stripes), its verdict, and when verified the file and the
// planes wrong noted. Each stripe -rebuild would replace (missing, shorter
// or longer than the others, unreadable, an interrupted write's tail), and
// each stripe whose damage the retrieval worked around in memory only.
void hint_after_retrieval(const opened_volume& vol, const verdict& v, const retrieved_file& file, unsigned wrong);

// After list: vol as list opened it (parity stripes scanned, index
// chosen). The stripes -rebuild would replace, a parity stripe whose copy
// of the index the list does not show because it is damaged, an
// interrupted write's tail.
void hint_after_list(opened_volume& vol);

// The end of a command's run (status its exit status; nothing after a run
// a signal stopped): hints on the configuration's paths (a blank at either
// end; none of the files there, relative to the current directory), then
// every hint collected, printed on standard error.
void finish_hints(const volume_config& cfg, int status);
