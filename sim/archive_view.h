// The fiscal archive as the device panel shows it: the documents as
// okta-archive lists them, newest first, with okta-archive's verdict on the
// archive, and a document as its copy would print, rendered to lines of
// paper without the device's printer.
//
// Both read the board's files read-only through okta-archive's inspection
// (host/archive_inspect.h), which installs its own board and loads the
// board's device data for as long as it looks: things a process running the
// device must never have done to it. So each runs in a child process of its
// own (runApart), which leaves nothing behind in the caller. The device may
// write the archive while it is read: a listing that does not verify is
// read again a moment later, and a verdict of faults stands only when the
// archive did not change meanwhile.
//
// Threads: any thread; each call is its own process.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/escpos_decoder.h"

namespace sim::archive_view {

// A printed line as the panel's page takes it.
nlohmann::json paperLineJson(const PaperLine& line);

// {"documents": [...], "baseNumber", "lastNumber", "verified": bool,
//  "faults": [{"number", "what"}], "warnings": N, "notes": [...]}, the
// documents newest first, each as okta-archive list --json gives it; or
// {"error": "..."} when the board has no archive to show.
nlohmann::json documents(const std::string& boardDir);

// {"number": N, "lines": [...]}: the copy of document N as the paper roll
// would show it on paper paperWidthMm wide; {"error": "..."} when the
// archive does not hold it.
nlohmann::json copy(const std::string& boardDir, uint32_t number, int paperWidthMm);

// Runs work in a child process and gives what it answered; the caller's
// process is left as it was. False with a message when the child failed or
// took longer than timeoutMs (it is killed then).
bool runApart(const std::function<std::string()>& work, std::string& answer, std::string& error,
              int timeoutMs = 20000);

}  // namespace sim::archive_view
