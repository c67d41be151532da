/*
 * Hands the command line to firmwareMain and returns its exit status.
 */
#include "link/process_entry.h"

int main(int argc, char** argv) {
  return firmwareMain(argc, argv);
}
