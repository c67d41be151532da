// Code page 866, the printer's character set. Printer texts are written in
// the source as UTF-8 and converted here, once, where print jobs are built;
// bytes from the host or from files are code page 866 already and never pass
// through toCp866. cp866ToUtf8 goes the other way for the simulator's paper
// roll and the host tool's display.
#pragma once

#include <string>
#include <string_view>

#include "encoding/bytes.h"

// Converts a UTF-8 text into code page 866, one byte per character. Control
// characters below 0x20 and DEL stay as they are. A character the code page
// cannot show, or text that is not valid UTF-8, is a programming error in a
// printer text: the process writes the offending text to standard error and
// aborts, in every build, so the first test that prints the text finds it
// (a '?' on paper would go unnoticed).
Bytes toCp866(std::string_view utf8);

// The checked form for callers that must not abort: false when a character
// cannot be shown or the UTF-8 is malformed; `out` then holds the conversion
// of the text before the offending character.
bool tryToCp866(std::string_view utf8, Bytes& out);

// Converts code page 866 bytes into UTF-8. Every one of the 256 byte values
// has a character, so this never fails.
std::string cp866ToUtf8(std::string_view cp866);
