// counters: the cycle counters, the counters since registration, the archive
// totals, the cycle's section totals and the fiscalization table, as the
// archive head holds them.
#include <array>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

#include "fiscal/counters.h"
#include "host/archive_common.h"

namespace host::archive_inspect {

using namespace archive_layout;

namespace {

// The names are indexed by counter-kind position, and every loop here runs below kCounterKinds.
// Their order must therefore match the order of the blocks in the counter records.
const char* const kBlockNames[kCounterKinds] = {"sales", "purchases", "sale returns",
                                                "purchase returns"};

// Shared by the cycle, since-registration and archive-total printouts. Only the first label
// differs, while its value always comes from the record's cycles field.
void printCounterLines(std::ostream& out, const char* firstLabel, uint16_t first, uint16_t deposits,
                       uint64_t depositSum, uint16_t withdrawals, uint64_t withdrawalSum,
                       uint32_t receipts) {
  auto line = [&](const char* label, const std::string& value) {
    out << "  " << padRight(label, 24) << value << "\n";
  };
  line(firstLabel, std::to_string(first));
  line("deposits", std::to_string(deposits) + ", sum " + money(depositSum));
  line("withdrawals", std::to_string(withdrawals) + ", sum " + money(withdrawalSum));
  line("receipts", std::to_string(receipts));
}

// A template because Counters and GrossTotals hold different block types that share the count,
// total, cash and cashless fields.
template <typename Block>
void printBlock(std::ostream& out, size_t position, const Block& b) {
  out << "  " << padRight(kBlockNames[position], 24) << b.count << ", total " << money(b.total)
      << ", cash " << money(b.cash) << ", cashless " << money(b.cashless) << "\n";
}

void printCounters(std::ostream& out, const char* title, const char* firstLabel,
                   const Counters& c) {
  out << title << "\n";
  printCounterLines(out, firstLabel, c.cycles, c.deposits, c.depositSum, c.withdrawals,
                    c.withdrawalSum, c.receipts);
  // Only Counters has drawer cash; the archive totals printout has no such line.
  out << "  " << padRight("cash in the drawer", 24) << money(c.cash) << "\n";
  for (size_t k = 0; k < kCounterKinds; ++k) {
    printBlock(out, k, c.blocks[k]);
    std::string taxes;
    for (size_t t = 0; t < CounterBlock::kTaxes; ++t) {
      // Zero tax amounts are skipped and the rest are numbered from 1 on one indented line, so a
      // block whose taxes are all zero gets no tax line.
      if (c.blocks[k].taxes[t] == 0) continue;
      taxes += (taxes.empty() ? "" : ", ") + std::string("tax ") + std::to_string(t + 1) + " " +
               money(c.blocks[k].taxes[t]);
    }
    if (!taxes.empty()) out << "    " << taxes << "\n";
  }
}

void printGross(std::ostream& out, const GrossTotals& g) {
  out << "Archive totals\n";
  printCounterLines(out, "last cycle", g.cycles, g.deposits, g.depositSum, g.withdrawals,
                    g.withdrawalSum, g.receipts);
  for (size_t k = 0; k < kCounterKinds; ++k) printBlock(out, k, g.blocks[k]);
}

// The leading fields every counter record has; the first is the cycle
// number or the count of cycles.
template <typename Record>
void addHeader(Json& j, const char* firstName, const Record& r) {
  // Each key is written in the same order as the text output, and ordered_json keeps that order in
  // the answer.
  j[firstName] = r.cycles;
  j["deposits"] = r.deposits;
  j["depositSum"] = r.depositSum;
  j["withdrawals"] = r.withdrawals;
  j["withdrawalSum"] = r.withdrawalSum;
  j["receipts"] = r.receipts;
}

template <typename Block>
Json blockJson(size_t position, const Block& b) {
  // kind is the zero-based position, and name is the same label the text output prints.
  return {{"kind", position}, {"name", kBlockNames[position]},
          {"count", b.count}, {"total", b.total},
          {"cash", b.cash},   {"cashless", b.cashless}};
}

Json countersJson(const char* firstName, const Counters& c) {
  Json j = Json::object();
  addHeader(j, firstName, c);
  j["cash"] = c.cash;
  Json blocks = Json::array();
  for (size_t k = 0; k < kCounterKinds; ++k) {
    Json block = blockJson(k, c.blocks[k]);
    // The whole tax array is written, zeros included, unlike the text output, which skips zero
    // amounts.
    block["taxes"] = c.blocks[k].taxes;
    blocks.push_back(std::move(block));
  }
  j["blocks"] = std::move(blocks);
  return j;
}

Json grossJson(const GrossTotals& g) {
  Json j = Json::object();
  // GrossTotals has no drawer cash or taxes, so only the header, under the key lastCycle, and the
  // blocks are written.
  addHeader(j, "lastCycle", g);
  Json blocks = Json::array();
  for (size_t k = 0; k < kCounterKinds; ++k) blocks.push_back(blockJson(k, g.blocks[k]));
  j["blocks"] = std::move(blocks);
  return j;
}

}  // namespace

int showCounters(Inspection& source, std::ostream& out, bool json) {
  ArchiveFile& archive = source.archive();
  Counters cycle;
  Counters sinceRegistration;
  GrossTotals gross;
  std::array<SectionTotals, kCounterKinds> sections{};
  // Short-circuiting stops at the first failed read, and once read is false the loop skips the
  // remaining section reads.
  bool read = archive.readCounters(true, cycle) && archive.readCounters(false, sinceRegistration) &&
              archive.readGrossTotals(gross);
  for (uint8_t k = 0; k < kCounterKinds; ++k) {
    read = read && archive.readSectionTotals(k, sections[k]);
  }
  std::vector<uint32_t> fiscalizations;
  // Table entries whose number cannot be read are left out rather than failing the command.
  for (uint8_t i = 0; i < archive.fiscalizationCount(); ++i) {
    uint32_t n = 0;
    if (archive.fiscalizationNumber(i, n)) fiscalizations.push_back(n);
  }
  // Any failed counter read ends the command with kExitFaults before anything else is written; in
  // JSON mode the answer then carries only the problem.
  if (!read) {
    if (json) {
      writeJson(out, {{"problem", "the counter records cannot be read"}});
    } else {
      out << "the counter records cannot be read\n";
    }
    return kExitFaults;
  }
  // Sections with any amount.
  std::vector<size_t> used;
  // A section is listed when any of the four kinds has a nonzero amount in it; the break keeps it
  // from being added twice.
  for (size_t s = 0; s < SectionTotals::kSections; ++s) {
    for (const SectionTotals& kind : sections) {
      if (kind.amounts[s] != 0) {
        used.push_back(s);
        break;
      }
    }
  }

  if (json) {
    static const char* const kKeys[] = {"sales", "purchases", "saleReturns", "purchaseReturns"};
    Json sectionList = Json::array();
    for (size_t s : used) {
      // Sections are numbered from 1 in the output: index 0 is section 1.
      Json section = {{"section", s + 1}};
      for (size_t k = 0; k < kCounterKinds; ++k) section[kKeys[k]] = sections[k].amounts[s];
      sectionList.push_back(std::move(section));
    }
    writeJson(out, {{"cycle", countersJson("cycle", cycle)},
                    {"sinceRegistration", countersJson("cycles", sinceRegistration)},
                    {"archive", grossJson(gross)},
                    {"sections", std::move(sectionList)},
                    {"fiscalizations", fiscalizations},
                    {"notes", notesJson(source)}});
    return kExitOk;
  }
  printCounters(out, "Cycle counters", "cycle", cycle);
  printCounters(out, "Counters since registration", "cycles", sinceRegistration);
  printGross(out, gross);
  out << "Section totals of the cycle\n";
  if (used.empty()) out << "  (none)\n";
  for (size_t s : used) {
    // Padding the section number to three columns keeps the amounts lined up for sections 1 to 99.
    out << "  section " << padRight(std::to_string(s + 1), 3);
    for (size_t k = 0; k < kCounterKinds; ++k) {
      out << (k ? ", " : "") << kBlockNames[k] << " " << money(sections[k].amounts[s]);
    }
    out << "\n";
  }
  out << "Fiscalizations: " << fiscalizations.size();
  for (size_t i = 0; i < fiscalizations.size(); ++i) {
    // The first number opens the parenthesis and later ones add commas, so a table holding 5 and
    // 120 prints "Fiscalizations: 2 (documents 5, 120)". An empty table prints just the count 0.
    out << (i ? ", " : " (documents ") << fiscalizations[i];
  }
  out << (fiscalizations.empty() ? "" : ")") << "\n";
  return kExitOk;
}

}  // namespace host::archive_inspect
