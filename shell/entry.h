// The program's entry: verbosity, start stamp, configuration, mode selection.
#pragma once

#include <string>

enum class Mode { kBatch = 0, kLive = 1 };

// Live when the configured `input` (default "camera://0") contains "://".
Mode getMode();

// Reads the settings of the selected mode, warns about keys korvid does not
// know, checks the run's files against each other (shell/run_files.h;
// `configFile` is the configuration loaded, empty for none) and runs the
// mode; returns its exit status, or -1 (with one error line each) when a
// setting or a file cannot be used, before any work.
int process(const std::string& configFile = "");

// The body of main: handles --help and --version, loads the configuration file
// (argument 1, or korvid.ini; -1 when it is longer than a configuration can
// be) and the korvid_ environment variables, then runs process(), turning an
// escaping exception into status -1.
int korvidMain(int argc, char** argv, char** envp);
