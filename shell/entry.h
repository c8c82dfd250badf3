// The program's entry: verbosity, start stamp, configuration, mode selection.
#pragma once

enum class Mode { kBatch = 0, kLive = 1 };

// Live when the configured `input` (default "camera://0") contains "://".
Mode getMode();

// Reads the settings of the selected mode, warns about keys korvid does not
// know, and runs the mode; returns its exit status, or -1 (with one error
// line each) when a setting cannot be used, before any work.
int process();

// The body of main: handles --help and --version, loads the configuration file
// (argument 1, or korvid.ini; -1 when it is longer than a configuration can
// be) and the korvid_ environment variables, then runs process(), turning an
// escaping exception into status -1.
int korvidMain(int argc, char** argv, char** envp);
