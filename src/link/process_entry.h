// The process entry of the firmware: the normal mode and the service modes
// chosen by the first command-line argument.
#pragma once

// Runs the firmware as its command line asks. In the normal mode it never
// returns; the service modes return the process's exit status.
int firmwareMain(int argc, char** argv);
