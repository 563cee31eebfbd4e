// The supervisor of one open disk: a `marovel` process of the caller's, in
// the background, that brings the chain up, stays while the disk is open,
// and takes the chain down on SIGTERM (from `marovel close`, or the daemon
// stopping), when its file system is unmounted by hand, when a part of
// the chain dies, or when the daemon serving the disk has ended (then it
// leaves a note for the next close: EndedOpen). It logs to the journal (to
// standard error without one).
#pragma once

#include <string>

#include "cli/open/open_chain.h"

namespace marovel::open {

// Forks the supervisor, which brings the chain up; returns once it is up
// or has failed (and taken down what it made): the notes it sent, in
// order, through `note`. Throws ui::CommandFailure with the supervisor's
// failure.
void StartSupervisor(const ChainPlan& plan, OpenState state, const Note& note);

// One line to the journal; without a journal, to standard error unless it
// is routine (the command that started or closed the disk says those).
void LogLine(const std::string& folder, const std::string& text, bool routine = false);

}  // namespace marovel::open
