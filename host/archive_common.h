// What okta-archive's commands share (host/archive_inspect.h is the tool's
// own header): how numbers, times and stored texts are shown, the document
// range the last-document slot bounds, the index read in blocks, a stored
// record taken apart into its elements, and the JSON answer.
//
// Each command lives in its own file, as okta-host's groups do:
// archive_open.cc (the read-only board and the opened target),
// archive_list.cc, archive_show.cc, archive_counters.cc, archive_verify.cc,
// and archive_cli.cc (the command line, parsed with CLI11).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/tlv.h"
#include "fiscal/doc_descriptor.h"
#include "host/archive_inspect.h"
#include "storage/archive_file.h"

namespace host::archive_inspect {

// Every --json answer is one object whose members keep the order they were
// written in.
using Json = nlohmann::ordered_json;

// ---- showing values ----

std::string hex4(uint16_t v);
// A fiscal sign as the paper shows it: ten digits, zero-padded.
std::string signText(uint32_t sign);
// Kopecks as roubles with two decimals.
std::string money(uint64_t kopecks);
// "14.11.2023 22:13:20" in the local time zone.
std::string localTime(uint32_t t);
// A stored text (code page 866) for the terminal: UTF-8, control characters
// visible, so that a line feed in an address or the NUL a full-width field
// ends with cannot break the layout.
std::string visibleText(std::string_view cp866);
// Pads a UTF-8 text with blanks to `width` characters (not bytes); one blank
// at least.
std::string padRight(std::string_view utf8, size_t width);
std::string padLeft(const std::string& text, size_t width);

// A document type's title as the documents print it.
const char* typeTitle(uint8_t type);
// Short names for the findings of verify.
std::string kindName(uint8_t type);

// ---- the index ----

bool isBlank(const DocDescriptor& d);
// The end of the run of empty slots that starts at `from`.
size_t blankRunEnd(const std::vector<DocDescriptor>& entries, size_t from);

// The documents of the archive as the last-document slot bounds them.
struct Range {
  uint32_t base = 0;
  uint32_t last = 0;  // == base when the archive is empty
};
Range documentRange(ArchiveFile& archive);

// Index entries from `first` on, read in blocks; fewer when the index
// cannot be read further.
std::vector<DocDescriptor> readIndex(ArchiveFile& archive, uint32_t first, uint32_t count);

// A stored record taken apart: the type byte, then elements back to back.
struct RecordWalk {
  TlvList elements;
  std::vector<size_t> ends;  // the byte after each element
  size_t damagedAt = 0;      // where an element runs past the end; 0 when none
};
RecordWalk walkRecord(std::string_view record);

// ---- the JSON answer ----

// The target's notes as a JSON array.
Json notesJson(const Inspection& source);
// A value as compact JSON text. A text that is not UTF-8 cannot come from
// the tool's own decoding; should one slip through, it is shown with U+FFFD
// rather than ending the run.
std::string jsonText(const Json& value);
// The answer and a line end.
void writeJson(std::ostream& out, const Json& answer);

}  // namespace host::archive_inspect
