#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora and dictionaries from a real fiscal day.

    fuzz/make_board_seeds.py BUILD_DIR

BUILD_DIR holds okta-sim and okta-host (cmake --build BUILD_DIR --target
okta-sim okta-host). A simulated board in a temporary folder is registered
and lives a short day through okta-host (cycle open, a sale, a return, cash
in, cycle close); its files then become:

  fuzz/corpus/fuzz_archive_tool/  the board and its archive in the fuzzer's
                                  run form, one seed per command
  fuzz/corpus/fuzz_tlv/           each stored record's elements, and each
                                  item's, as TLV lists
  fuzz/corpus/fuzz_board_files/   damage scripts for the fuzzer's own
                                  reference board (see fuzz_board_files.cc)
  fuzz/NAME.dict                  for the three: the archive's marks and
                                  offsets, the record types and the stored tags

Seeds are rewritten under their own names; the regression inputs beside
them (regress_*) are left alone. Commit what changed.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The archive layout (src/storage/archive_file.h).
MAGIC = 0xF4238903
JOURNAL_MARKER = 0x4C4E524A
INDEX_OFFSET = 8
LAST_CYCLE_OPEN_SLOT = 16000008
LAST_DOCUMENT_SLOT = 16000200
MODEL_DATA_OFFSET = 16000264
REG_DATA_OFFSET = 16000312
JOURNAL_OFFSET = 16100000
BASE_NUMBER_OFFSET = 16777212
DATA_OFFSET = 16777220
DESCRIPTOR = 64
STORAGE_RECORD = 470

# The EEPROM (src/config/eeprom.h): model data, registration data, key.
EEPROM_FIELDS = [(0, 48), (48, 968), (4080, 16)]
EEPROM_SIZE = 4096


def run_day(build, board):
    sim = subprocess.Popen([os.path.join(build, "okta-sim"), "--board", board],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tty = os.path.join(board, "host.tty")
    host = [os.path.join(build, "okta-host"), "--port", tty]
    try:
        for _ in range(200):
            if os.path.exists(tty) and subprocess.run(
                    host + ["version"], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        service = host + ["--cashier", "20", "--password", "30"]
        cashier = host + ["--cashier", "5", "--password", "1234"]
        steps = [
            service + ["set-serial", "0123456789"],
            service + ["cashier-write", "5", "--name", "Иванова", "--password", "1234",
                       "--rights", "0x0013"],
            service + ["fiscalize", "--fiscal-number", "9999078900012345",
                       "--inn", "7701234567", "--user", 'ООО "Ромашка"',
                       "--place", "Магазин №1", "--address", "г. Москва, ул. Тверская, 1",
                       "--tax", "1:included:20:НДС 20%", "--tax", "2:included:10:НДС 10%"],
            cashier + ["cycle-open"],
            cashier + ["receipt", "--item", "Молоко 3,2% 1 л;89.90;2;tax=2;unit=шт",
                       "--item", "Хлеб;45.50", "--text", "Спасибо за покупку!",
                       "--cash", "300"],
            cashier + ["receipt", "--kind", "sale-return", "--item", "Хлеб;45.50"],
            cashier + ["cash-in", "1000"],
            cashier + ["cycle-close"],
        ]
        for step in steps:
            subprocess.run(step, check=True, capture_output=True)
    finally:
        sim.send_signal(signal.SIGINT)
        sim.wait(timeout=30)


def runs_of(data, gap=16):
    """The non-zero runs of a file, as (offset, bytes), none longer than a u16."""
    out = []
    i = 0
    while i < len(data):
        if data[i] == 0:
            i += 1
            continue
        end = i + 1
        zeros = 0
        while end < len(data) and zeros < gap:
            zeros = zeros + 1 if data[end] == 0 else 0
            end += 1
        end -= zeros
        for at in range(i, end, 0xFFFF):
            out.append((at, data[at:min(end, at + 0xFFFF)]))
        i = end
    return out


def run_form(file_index, runs, size):
    """Runs of one file, then a run of length 0 that makes the file `size` long."""
    out = b""
    for offset, data in runs:
        out += struct.pack("<BIH", file_index, offset, len(data)) + data
    return out + struct.pack("<BIH", file_index, size, 0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def archive_tool_seeds(board, out):
    archive = read(os.path.join(board, "mnt/sd/V0XD24TX"))
    eeprom = read(os.path.join(board, "sys/bus/i2c/devices/0-0050/eeprom"))
    storage = read(os.path.join(board, "nv/STORAGE.INT"))
    archive_runs = run_form(0, runs_of(archive), len(archive))
    board_runs = (archive_runs +
                  run_form(1, [(o, eeprom[o:o + n]) for o, n in EEPROM_FIELDS], EEPROM_SIZE) +
                  run_form(2, runs_of(storage), len(storage)) +
                  run_form(3, [], 0))
    # Byte 0: the command (0 list, 1 show, 2 verify, 3 counters), 4 --json,
    # 8 a board folder; then show's number.
    seeds = {
        "board_verify": (2 | 8, 0, board_runs),
        "board_verify_json": (2 | 4 | 8, 0, board_runs),
        "board_show_receipt_json": (1 | 4 | 8, 3, board_runs),
        "board_show_cycle_close": (1 | 8, 6, board_runs),
        "file_list": (0, 0, archive_runs),
        "file_counters_json": (3 | 4, 0, archive_runs),
    }
    for name, (head, number, runs) in seeds.items():
        write(os.path.join(out, name), struct.pack("<BI", head, number) + runs)
    return archive


def records_of(archive):
    base = struct.unpack_from("<I", archive, BASE_NUMBER_OFFSET)[0]
    last = struct.unpack_from("<I", archive, LAST_DOCUMENT_SLOT + 1)[0]
    for n in range(base + 1, last + 1):
        slot = INDEX_OFFSET + DESCRIPTOR * (n - base - 1)
        size = struct.unpack_from("<H", archive, slot + 16)[0]
        offset = struct.unpack_from("<Q", archive, slot + 18)[0]
        yield n, archive[offset:offset + size]


def elements(tlv):
    p = 0
    while p + 4 <= len(tlv):
        tag, length = struct.unpack_from("<HH", tlv, p)
        yield tag, tlv[p + 4:p + 4 + length]
        p += 4 + length


def tlv_seeds(archive, out):
    for n, record in records_of(archive):
        write(os.path.join(out, "record_%d" % n), record[1:])
        for tag, value in elements(record[1:]):
            if tag in (11059, 12118):  # an item, a text line
                write(os.path.join(out, "record_%d_%d" % (n, tag)), value)


def board_files_seeds(out):
    # Region numbers of the fuzzer's reference board: 0-9 the whole files
    # (cashiers, discounts, sections, fiscal settings, printer settings,
    # storage, storage lock, EEPROM, archive, partition), 10 the archive's
    # marks, 11 base number, 12-15 the fixed slots, 16 model data, 17
    # registration data, 18-20 counter records, 21 fiscalization table, 22
    # section totals, 23 journal, 24 + 2k and 25 + 2k the index entry and
    # record of document k + 1 (six documents), 36-39 the two storage
    # records, 40-42 the EEPROM's model data, registration data and key.
    last_record = 35
    seeds = {
        "intact": b"",
        "archive_cut_in_last_record": bytes([4, last_record]) + struct.pack("<H", 20),
        "storage_removed": bytes([6, 5, 0]),
        "receipt_flipped_crc_fixed": bytes([0, 33]) + struct.pack("<HB", 10, 1) + bytes([3, 33]),
        "journal_of_next_store": bytes([7, 0]) + struct.pack("<HB", 0, 0),
        "journal_wrong_number": bytes([7, 0]) + struct.pack("<HB", 0, 1),
        "eeprom_registration_resealed": bytes([0, 41]) + struct.pack("<HB", 30, 0x20) +
                                        bytes([3, 41]),
        "cashiers_replaced": bytes([6, 0, 1]) + struct.pack("<H", 8) + b"\x14\xff\xff\x1e\0\0\0A",
        "last_slot_far_number": bytes([1, 15]) + struct.pack("<HB", 1, 3) +
                                struct.pack("<I", 0x0003FFFF) + bytes([3, 15]),
        "storage_lock_left": bytes([0, 6]) + struct.pack("<HB", 0, 0x41),
        "card_out": bytes([6, 9, 0]),
        "archive_removed": bytes([6, 8, 0]),
        "storage_record_resealed": bytes([1, 38]) + struct.pack("<HB", 9, 1) + b"\x07\x00" +
                                   bytes([3, 38]),
    }
    for name, script in seeds.items():
        write(os.path.join(out, name), script)


def dict_line(data):
    return '"' + "".join("\\x%02X" % b for b in data) + '"\n'


def tags():
    with open(os.path.join(ROOT, "host/archive_show.cc"), encoding="utf-8") as f:
        return sorted({int(t) for t in re.findall(r"\{(\d{5}), \"", f.read())})


def dictionaries():
    tag_lines = "".join(dict_line(struct.pack("<H", t)) for t in tags())
    types = "".join(dict_line(bytes([t])) for t in range(1, 8))
    marks = dict_line(struct.pack("<I", MAGIC)) + dict_line(struct.pack("<I", JOURNAL_MARKER))
    offsets = "".join(dict_line(struct.pack("<I", o)) for o in (
        LAST_CYCLE_OPEN_SLOT, LAST_DOCUMENT_SLOT, MODEL_DATA_OFFSET, REG_DATA_OFFSET,
        JOURNAL_OFFSET, BASE_NUMBER_OFFSET, DATA_OFFSET))
    header = "# Written by fuzz/make_board_seeds.py.\n"
    write(os.path.join(HERE, "fuzz_tlv.dict"),
          (header + "# Stored tags, little-endian.\n" + tag_lines).encode())
    write(os.path.join(HERE, "fuzz_archive_tool.dict"),
          (header + "# Archive and journal marks, head offsets, record types, stored tags.\n" +
           marks + offsets + types + tag_lines).encode())
    sizes = "".join(dict_line(struct.pack("<H", s)) for s in (DESCRIPTOR, STORAGE_RECORD, 0xFFFF))
    write(os.path.join(HERE, "fuzz_board_files.dict"),
          (header + "# Archive and journal marks, record sizes, record types.\n" +
           marks + sizes + types).encode())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    corpus = os.path.join(HERE, "corpus")
    board = tempfile.mkdtemp(prefix="okta-seeds-")
    try:
        run_day(build, board)
        archive = archive_tool_seeds(board, os.path.join(corpus, "fuzz_archive_tool"))
        tlv_seeds(archive, os.path.join(corpus, "fuzz_tlv"))
        board_files_seeds(os.path.join(corpus, "fuzz_board_files"))
        dictionaries()
    finally:
        shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    main()
