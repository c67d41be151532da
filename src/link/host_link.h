// The host link: owns the host serial line in the link thread, reads one
// request frame at a time, answers the direct commands itself and hands every
// other command to the core thread through the transaction queue.
//
// Frame: 0x04, u16 body length (little-endian), body, CRC-16 of the length
// bytes and the body (low byte first). Request body: command code, u32
// transaction id, parameters. Reply body: result code, u32 id, data.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/core_transaction.h"
#include "core/processing_queue.h"
#include "encoding/crc.h"
#include "serial/serial_port.h"

class HostLink {
 public:
  static constexpr size_t kMaxRequestBody = 1024;
  static constexpr size_t kMaxReplyPayload = 4096;  // id plus data
  // A pause this long inside a frame ends it: the rest never came.
  static constexpr int kInterByteTimeoutMs = 100;

  explicit HostLink(std::string devicePath);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Opens the line and serves frames until a stop request (or without a port).
  void run();
  // Reads one frame into the transaction; 0 when a valid frame was read.
  int readFrame(CoreTransaction& transaction);
  // Answers a direct command, or queues the transaction and waits for its result.
  bool handle(const CoreTransaction& transaction, CoreApiResult& result);
  // Remembers the result as the last reply and writes its frame.
  void sendReply(const CoreApiResult& result);
  // Ends run() before its next frame (the line must wake the read, e.g. by hanging up).
  void requestStop() { stopRequested_ = true; }

  // The reply frame of a result: 0x04, length, body, CRC-16.
  static Bytes encodeReply(const CoreApiResult& result, const Crc16Table& crc);

 private:
  // Reads until `need` bytes are in `out` or the line stays silent for
  // kInterByteTimeoutMs; true when complete.
  bool readRest(Bytes& out, size_t need);
  void logError(int reason, const std::string& rest);
  std::string dump(const Bytes& partial) const;

  std::string devicePath_;
  std::unique_ptr<rs::SerialPort> port_;
  std::unique_ptr<CoreQueue> queue_;
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<Crc16Table> crc_;
  CoreApiResult lastReply_{17};
  Bytes buffer_;  // the bytes of the last read that returned data
};
