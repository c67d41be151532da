// docs/protocol.md, written from the command table (host/link_names.h) and
// the link's own constants, so that the document says what the code does.
// okta-docgen writes it; a test compares the committed file with it.
#pragma once

#include <string>

namespace host {

// The whole document: the framing, every command, every result code.
std::string protocolDocument();

}  // namespace host
