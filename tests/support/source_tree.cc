/*
 * Builds absolute paths from the build's OKTA_SOURCE_DIR and reads whole files there in binary
 * mode, giving empty text when a file cannot be opened.
 */
#include "tests/support/source_tree.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::string sourcePath(const std::string& relativePath) {
  // Appended piece by piece, as in paper.cc.
  std::string path = OKTA_SOURCE_DIR;
  path += '/';
  path += relativePath;
  return path;
}

std::string readSourceFile(const std::string& relativePath) {
  std::ifstream file(sourcePath(relativePath), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace testing_support
