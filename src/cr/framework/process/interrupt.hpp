#pragma once
// Stop requests while a command has work to undo: an interrupt (SIGINT), a
// termination request (SIGTERM) or a closed session (SIGHUP).
//
// While an InterruptScope lives, these signals do not end the process at once:
// the first one is noted, the process runner stops the child it runs (asked to
// terminate, killed after a short wait, with everything the child started),
// and the command stops at its next check. A signal the process ignores (as
// under nohup) stays ignored. When the outermost scope ends, the previous
// handling comes back, and a noted signal that no one took has its usual
// effect then, as if it arrived at that moment.
//
// Scopes nest; they are made and ended on the main thread.
namespace cr::fw::process {

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // The stop signal noted since the outermost scope began, or 0.
    static int Signal();
    // Signal(), and the signal counts as dealt with: the end of the outermost
    // scope does not raise it again.
    static int Take();
    // A descriptor that turns readable once a stop signal is noted (for
    // poll); -1 when none could be made.
    static int WakeFd();
};

}  // namespace cr::fw::process
