// The command channel to the firmware, and the classification of a failed
// device-control request.
#pragma once

#include <cstdint>

#include "core/library.h"
#include "protocol/firmware_protocol.h"

namespace kvq {

// One exchange: the payload is already in CommandBuffer from byte 2; writes
// the marker and opcode, sends `length` bytes, reads the reply into the same
// buffer. Returns the card's status byte or a library code.
ResultCode SendCommand(Library &lib, uint8_t opcode, uint32_t length);

// A command as its sender writes it: the opcode, then the fields of its
// payload in order (multi-byte ones little-endian), into CommandBuffer from
// byte 2. The request length is where the last field ends, so no sender
// counts bytes; a payload that would not fit the buffer is never written,
// and its length makes the exchange answer 8.
class CommandPacket {
 public:
  CommandPacket(Library &lib, uint8_t opcode) : lib_(lib), opcode_(opcode) {}

  CommandPacket &Byte(uint8_t value);
  CommandPacket &Le16(uint16_t value);
  CommandPacket &Le32(uint32_t value);
  CommandPacket &Bytes(const uint8_t *data, uint32_t count);

  uint32_t length() const { return length_; }
  // SendCommand with this packet: the card's status byte or a library code.
  ResultCode Send();
  // Send for a command whose reply carries `data_bytes` after the status
  // byte. A reply of status 0 too short to hold them is an I/O error: the
  // bytes it did not cover would be an earlier packet's, not the card's.
  ResultCode SendForData(uint32_t data_bytes);
  // Writes the packet, marker and opcode included, with IOCTL_WRITE_COMMAND
  // alone, for a command the card answers by acting rather than with a
  // reply. False when the request failed (LastError() tells why).
  bool WriteOnly();

 private:
  uint8_t *Reserve(uint32_t count);

  Library &lib_;
  uint8_t opcode_;
  uint32_t length_ = kCommandHeaderSize;
};

// The card's reply in CommandBuffer: the status byte, then the data bytes,
// read in order as the command's reply lays them out.
class ReplyView {
 public:
  explicit ReplyView(const Library &lib);

  // The reply holds `data_bytes` after its status byte.
  bool Carries(uint32_t data_bytes) const;
  uint8_t Byte();
  uint16_t Le16();
  uint32_t Le32();
  void Bytes(uint8_t *out, uint32_t count);

 private:
  const Library &lib_;
  uint32_t next_ = 1;  // the first data byte
};
// Classifies the failed request whose error is still in LastError().
ResultCode RecoverAfterIoError(Library &lib, ResultCode code);
// IOCTL_GET_INFO: the driver's two information words. The pipes must be open.
ResultCode QueryDriverInfo(Library &lib, uint32_t *info_word0, uint32_t *info_word1);

}  // namespace kvq
