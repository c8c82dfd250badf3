/*
 * Entry point that passes arguments and environment to korvidMain and returns its status.
 */
#include "shell/entry.h"

int main(int argc, char** argv, char** envp) { return korvidMain(argc, argv, envp); }
