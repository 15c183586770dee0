#pragma once
// Starting a program the way the desktop shell needs it: without a shell,
// detached from us (its own session, standard streams on /dev/null, no
// descriptor of ours beyond those three, default signal mask and
// dispositions), and not waited for. A background thread reaps it, so no
// zombie is left.
// Threads: any thread. Throws: core::FileError when the program cannot be
// started (its errno: ENOENT for a missing program, ...).
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// argv[0] is the program: a path, or with search_path a name looked up in
// PATH. Returns the child's process id.
pid_t spawn_detached(const std::vector<std::string>& argv, bool search_path = false);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread started from it afterwards) and ignores SIGPIPE. Call at the top of
// main, before any thread exists, so the message loop can take these
// signals from its signalfd.
void block_quit_signals();

}  // namespace platform
