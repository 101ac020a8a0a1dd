// Card registers and the digital data port: one command exchange each. The
// data-port calls also run beside an acquisition and then leave the pipes
// open for it.
#include "maintenance/registers_port.h"

#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/firmware_protocol.h"

namespace kvq {

ResultCode ReadRegisters(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  // Only bits 0 to 15 of the address go to the card.
  const auto address = static_cast<uint16_t>(record->RegAddress);
  ResultCode r =
      CommandPacket(lib, CMD_READ_REGISTERS).Le16(address).SendForData(kRegisterDataBytes);
  ClosePipes(lib);
  if (r != ResOk) return r;
  ReplyView reply(lib);
  record->RegAddress = reply.Byte();
  record->RegWord = reply.Le16();
  record->RegByte = reply.Byte();
  return ResOk;
}

// The data-port calls test no state: a null record is the first answer.
ResultCode WriteDataPort(Library &lib, CardRecord *record) {
  if (record == nullptr) return ResBadParameter;
  ResultCode r = CommandPacket(lib, CMD_WRITE_PORT).Byte(record->PortOutput).Send();
  CloseIfIdle(lib);
  return r;
}

ResultCode WriteNDataToPort(Library &lib, uint32_t count, const uint8_t *data, uint8_t port) {
  if (count > kMaxPortBlock) return ResBadParameter;
  // A count of 0 needs no data, so only a nonzero count requires the pointer.
  if (count != 0 && data == nullptr) return ResBadParameter;
  ResultCode r = CommandPacket(lib, CMD_WRITE_PORT_BLOCK)
                     .Byte(port)
                     .Byte(static_cast<uint8_t>(count))
                     .Bytes(data, count)
                     .Send();
  CloseIfIdle(lib);
  return r;
}

ResultCode ReadDataPort(Library &lib, CardRecord *record) {
  if (record == nullptr) return ResBadParameter;
  ResultCode r = CommandPacket(lib, CMD_READ_PORT).SendForData(kPortDataBytes);
  if (r == ResOk) record->PortInput = ReplyView(lib).Byte();
  CloseIfIdle(lib);
  return r;
}

}  // namespace kvq
