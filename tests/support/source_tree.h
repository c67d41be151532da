// Files of this checkout that tests compare the code with (the documents in
// docs/, a firmware header read as text).
#pragma once

#include <string>

namespace testing_support {

// The whole file at this path relative to the checkout's top folder; empty
// when it cannot be read.
std::string readSourceFile(const std::string& relativePath);
// The path a person types to reach it (absolute).
std::string sourcePath(const std::string& relativePath);

}  // namespace testing_support
