#pragma once
// The process entry of the plug-in.

namespace cr::shell {

// Runs the plug-in with the process arguments; returns the exit status.
int MainEntry(int argc, char** argv);

}  // namespace cr::shell
