// The program's entry: verbosity, start stamp, configuration, mode selection.
#pragma once

enum class Mode { kBatch = 0, kLive = 1 };

// Live when the configured `input` (default "camera://0") contains "://".
Mode getMode();

// Runs the selected mode and returns its exit status.
int process();

// The body of main: handles --help and --version, loads the configuration file
// (argument 1, or korvid.ini) and the korvid_ environment variables, then runs
// process(), turning an escaping exception into status -1.
int korvidMain(int argc, char** argv, char** envp);
