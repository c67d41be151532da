// The host link: owns the host serial line in the link thread, reads one
// request frame at a time, answers the direct commands itself and hands every
// other command to the core thread through the transaction queue. The line
// is a HostLine: the serial device on the board, or one a test hands in.
//
// Frame: 0x04, u16 body length (little-endian), body, CRC-16 of the length
// bytes and the body (low byte first). Request body: command code, u32
// transaction id, parameters. Reply body: result code, u32 id, data.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/core_transaction.h"
#include "core/processing_queue.h"
#include "encoding/crc.h"
#include "link/host_line.h"

class HostLink {
 public:
  static constexpr char kStartByte = 0x04;
  // Before a start byte: the host asks for the last reply again.
  static constexpr char kEnq = 0x05;
  static constexpr size_t kMaxRequestBody = 1024;
  static constexpr size_t kMaxReplyPayload = 4096;  // id plus data
  // A pause this long inside a frame ends it: the rest never came.
  static constexpr int kInterByteTimeoutMs = 100;

  // Pauses before a reply, so that the host has turned its line round.
  static constexpr unsigned kReplyPauseMs = 10;
  static constexpr unsigned kRefusalPauseMs = 20;  // before the reply to a refused frame

  // The link on the serial device at the board path.
  explicit HostLink(std::string devicePath);
  // The link on the given line; a null line ends run() at once.
  explicit HostLink(std::unique_ptr<HostLine> line);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Opens the line and serves frames until a stop request (or without a line).
  void run();
  // One pass of run(): reads a frame and answers it, with the refusal of a
  // frame the reader did not accept or with what handle() gives.
  void serveFrame();
  // Reads one frame into the transaction; 0 when a valid frame was read,
  // otherwise the result code of the refusal. An ENQ before the start byte
  // is answered with the last reply at once.
  int readFrame(CoreTransaction& transaction);
  // The answer to a frame readFrame refused: after a pause, the reason as
  // the result code with id 0.
  void sendRefusal(int reason);
  // Answers a direct command, or queues the transaction and waits for its result.
  bool handle(const CoreTransaction& transaction, CoreApiResult& result);
  // Remembers the result as the last reply and writes its frame.
  void sendReply(const CoreApiResult& result);
  // Ends run() before its next frame (the line must wake the read, e.g. by hanging up).
  void requestStop() { stopRequested_ = true; }
  // The pauses before replies go through this function (platform::sleepMs
  // by default), so that a fuzzer need not wait them out.
  void setSleeper(std::function<void(unsigned milliseconds)> sleeper);

  // The reply frame of a result: 0x04, length, body, CRC-16.
  static Bytes encodeReply(const CoreApiResult& result, const Crc16Table& crc);

 private:
  // Reads until `need` bytes are in `out` or the line stays silent for
  // kInterByteTimeoutMs; true when complete.
  bool readRest(Bytes& out, size_t need);
  void logError(int reason, const std::string& rest);
  std::string dump(const Bytes& partial) const;
  void pause(unsigned milliseconds);

  std::unique_ptr<HostLine> line_;
  std::function<void(unsigned)> sleeper_;
  std::unique_ptr<CoreQueue> queue_;
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<Crc16Table> crc_;
  CoreApiResult lastReply_{17};
  Bytes buffer_;  // the bytes of the last read that returned data
};
