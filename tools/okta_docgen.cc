// okta-docgen: writes docs/protocol.md from the command table.
//
//   okta-docgen FILE    writes the document to FILE
//   okta-docgen         writes it to standard output
#include <cstdio>
#include <fstream>
#include <iostream>

#include "host/protocol_doc.h"

int main(int argc, char** argv) {
  const std::string text = host::protocolDocument();
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  if (argc > 2) {
    std::cerr << "usage: okta-docgen [FILE]\n";
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "okta-docgen: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
