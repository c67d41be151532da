// Decoding speed of the simulated printer: how many bytes of the firmware's
// printer stream the ESC/POS decoder turns into paper lines per second.
// The stream is a realistic receipt (command prefix, Cyrillic item lines
// laid out in two columns, a cut) repeated; it is fed in pieces of the
// given size, as reads from the printer's pty deliver it.
#include <benchmark/benchmark.h>

#include <string>

#include "encoding/cp866.h"
#include "printing/escpos.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "sim/escpos_decoder.h"

namespace {

std::string receiptStream() {
  LineFormat header;
  header.setFontSelector(3);
  header.setAttributes(LineFormat::kCentred | LineFormat::kBold | LineFormat::kDouble);
  PrintJob title(header);
  title.addText(toCp866("ОКТА-80-Ф\nКАССОВЫЙ ЧЕК"));

  PrintJob items;
  for (int i = 0; i < 20; ++i) {
    items.addText(toCp866("Товар номер " + std::to_string(i) +
                          " длинное наименование\t=" + std::to_string(100 + i) + ".00"));
  }
  items.addText(toCp866("ИТОГ\t=2190.00"));

  std::string stream = std::string(escpos::kSettingFeed) +
                       std::string(escpos::kSettingMotionUnits) +
                       std::string(escpos::kSettingCodePage);
  stream += title.render(false) + items.render(true) + std::string(escpos::kStatusQuery);
  return stream;
}

void BM_DecodeReceipt(benchmark::State& state) {
  const std::string one = receiptStream();
  std::string stream;
  while (stream.size() < (1u << 20)) stream += one;  // about 1 MB
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t lines = 0;
  for (auto _ : state) {
    sim::EscPosDecoder decoder;
    for (size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece));
      lines += decoder.takeLines().size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DecodeReceipt)->Arg(65536)->Arg(4096)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
