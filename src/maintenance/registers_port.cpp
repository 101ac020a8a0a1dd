// Card registers and the digital data port: one command exchange each. The
// data-port calls also run beside an acquisition and then leave the pipes
// open for it.
#include "maintenance/registers_port.h"

#include <cstring>

#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/little_endian.h"
#include "protocol/firmware_protocol.h"

namespace kvq {

ResultCode ReadRegisters(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  uint8_t *packet = state.CommandBuffer;
  uint32_t address = record->RegAddress;  // only bits 0 to 15 go to the card
  packet[2] = static_cast<uint8_t>(address);
  packet[3] = static_cast<uint8_t>(address >> 8);
  ResultCode r = SendCommandForData(lib, CMD_READ_REGISTERS, 4, kRegisterDataBytes);
  ClosePipes(lib);
  if (r != ResOk) return r;
  record->RegAddress = packet[1];
  record->RegWord = LoadLe16(packet + 2);
  record->RegByte = packet[4];
  return ResOk;
}

// The data-port calls test no state: a null record is the first answer.
ResultCode WriteDataPort(Library &lib, CardRecord *record) {
  if (record == nullptr) return ResBadParameter;
  lib.state.CommandBuffer[2] = record->PortOutput;
  ResultCode r = SendCommand(lib, CMD_WRITE_PORT, 3);
  CloseIfIdle(lib);
  return r;
}

ResultCode WriteNDataToPort(Library &lib, uint32_t count, const uint8_t *data, uint8_t port) {
  if (count > kMaxPortBlock) return ResBadParameter;
  // A count of 0 needs no data, so only a nonzero count requires the pointer.
  if (count != 0 && data == nullptr) return ResBadParameter;
  uint8_t *packet = lib.state.CommandBuffer;
  packet[2] = port;
  packet[3] = static_cast<uint8_t>(count);
  if (count != 0) std::memcpy(packet + 4, data, count);
  ResultCode r = SendCommand(lib, CMD_WRITE_PORT_BLOCK, 4 + count);
  CloseIfIdle(lib);
  return r;
}

ResultCode ReadDataPort(Library &lib, CardRecord *record) {
  if (record == nullptr) return ResBadParameter;
  ResultCode r = SendCommandForData(lib, CMD_READ_PORT, 2, kPortDataBytes);
  if (r == ResOk) record->PortInput = lib.state.CommandBuffer[1];
  CloseIfIdle(lib);
  return r;
}

}  // namespace kvq
