// The internal storage: a compact second journal in the device's own flash,
// "/nv/STORAGE.INT", one 470-byte record (a DocDescriptor and a Counters
// record) for every fiscalization, cycle close and archive close, oldest
// first, no header. It continues the numbering and the totals on a new
// card, gives the last closed cycle to the status when the archive has none
// yet, and the cycle-range and period reports sum it instead of the archive.
//
// A record's counters: a fiscalization's counters since the previous
// fiscalization (zeros for the first), a cycle close's cycle counters, an
// archive close's counters since registration.
//
// The storage is derived from the archive and never undone: the archive
// appends a closing document's record after the document is committed, and
// the start rolls the storage forward from this device's archive (every
// closing document numbered above the storage's last record is appended),
// so a record lost to a power cut or a failed write is made up for, and no
// record exists for a document the archive does not hold committed.
//
// The file is read in whole records only: a trailing fragment (an append
// cut short) is cut off before an append and at start. "/nv/STORAGE.INT.LOCK"
// marks a rebuild from the archive in progress; an interrupted rebuild is
// started again from scratch.
//
// No state is kept between calls; core thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "fiscal/doc_descriptor.h"

class ArchiveFile;

namespace InternalStorage {

inline constexpr size_t kRecordSize = DocDescriptor::kSize + Counters::kSize;  // 470

bool exists();
// The whole records the file holds; 0 when it is missing.
uint64_t recordCount();
// Cuts a trailing fragment off; true when the file is missing or whole.
bool cutFragment();
// The file's length in bytes, and whether it exists.
bool length(uint64_t& out);

// Fiscalizations, cycle closes and archive closes have a record here.
bool isClosing(uint8_t type);
// The counters a closing document's record carries (none for a first
// fiscalization).
const std::optional<Counters>& countersOf(const BaseWorkDocument& document);

// Appends one record and flushes it. Counters may be none only for a
// fiscalization (406 zero bytes are written). False when nothing or not
// both parts were written; a fragment is cut off again.
bool append(const DocDescriptor& desc, const Counters* counters);

// The fdNumber of the last record; 0 when missing, empty or unreadable.
uint32_t lastFdNumber();
// The cycles closed since the last fiscalization or archive close, with the
// drawer of the last record. True when the walk ran to its end.
bool sumSinceRegistration(Counters& out);
// Every cycle closed since the last archive close (fiscalizations are
// passed over). True when the walk ran to its end.
bool sumArchiveTotals(GrossTotals& out);
// The descriptor of the last cycle close (or of the first record when there
// is none, or zeros for an empty file). False when the file is missing or a
// read failed.
bool lastCycleClose(DocDescriptor& out);

// Sums of the cycle closes whose cycle number (sumCycles) or time
// (sumPeriod) lies in the range; the bounds may come in either order.
enum class RangeResult { found, none, readFailed };
RangeResult sumCycles(uint32_t from, uint32_t to, DocDescriptor& first, DocDescriptor& last,
                      GrossTotals& out);
RangeResult sumPeriod(uint32_t from, uint32_t to, DocDescriptor& first, DocDescriptor& last,
                      GrossTotals& out);

// The lock-file protocol, through the board's shell; "sync" makes each
// change durable before the call returns.
bool remove();      // "rm -rf /nv/STORAGE.INT && sync"; true when the file is gone
bool createLock();  // "touch /nv/STORAGE.INT.LOCK && sync"; true when the lock exists
bool removeLock();  // "rm -rf /nv/STORAGE.INT.LOCK && sync"; true when it is gone
bool lockExists();

// At start, for this device's archive only (once it is recovered and
// checked): rebuilds the storage from the archive when it is missing or an
// earlier rebuild was interrupted, and otherwise rolls it forward. True when
// the storage is complete.
bool rebuildFromArchive(ArchiveFile& archive);
// Cuts a trailing fragment off and appends, each flushed on its own, a
// record for every closing document of the archive numbered above the
// storage's last record. True when the storage is complete.
bool rollForward(ArchiveFile& archive);

}  // namespace InternalStorage
