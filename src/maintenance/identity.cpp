// Card initialisation and identity: the driver's information words, the
// firmware version, the serial number and the EEPROM user area.
#include "maintenance/file_version.h"
#include "maintenance/identity.h"

#include "core/other_process.h"
#include "device/command_channel.h"
#include "device/discovery.h"
#include "protocol/firmware_protocol.h"

namespace kvq {

namespace {

// The link speed from the driver's second information word. A second-
// generation card keeps only its low byte, in byte 16; bytes 17 to 19 are
// the client's stream options and stay as they are.
void TakeLinkSpeed(Library &lib, CardRecord *record, uint32_t info_word1) {
  const CardProfile &profile = LocatedProfile(lib.state);
  bool high_speed = false;
  if (profile.link_speed_low_byte) {
    record->Link.V2.HighSpeed = static_cast<uint8_t>(info_word1);
    high_speed = record->Link.V2.HighSpeed != 0;
  } else {
    record->Link.HighSpeed = info_word1;
    high_speed = record->Link.HighSpeed != 0;
  }
  record->MaxPacketSize = kvqusb::max_packet_size(profile, high_speed);
  // A generation whose packet must be the link's largest starts with it.
  if (profile.packet_is_link_max) record->PacketSize = record->MaxPacketSize;
}

}  // namespace

ResultCode InitCard(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (state.OtherProcessBusy && !state.CardFound && RetestOtherProcess(lib)) {
    return ResOtherProcess;
  }
  // A null record is bad input: answered once the state has had its say,
  // before anything is changed.
  if (record == nullptr) return ResBadParameter;
  if (state.PipesOpen) ClosePipes(lib);
  state.CardFound = false;  // locate the card afresh

  record->LibraryVersion = GetFVersion(lib.platform, kLibraryModuleName);
  record->CardCount1 = 0;
  record->DriverCount1 = 0;
  record->CardCount2 = 0;
  record->DriverCount2 = 0;
  ResultCode r = InitialiseCard(lib, record);
  // Named after the generation last located, whatever the outcome.
  record->DriverName = LocatedProfile(state).driver_text;
  return r;
}

ResultCode InitialiseCard(Library &lib, CardRecord *record) {
  ResultCode r = OpenCard(lib);
  if (r != ResOk) return r;

  uint32_t info_word0 = 0;
  uint32_t info_word1 = 0;
  r = QueryDriverInfo(lib, &info_word0, &info_word1);
  if (r != ResOk) {
    ClosePipes(lib);
    return r;
  }
  record->DriverInfo = info_word0;
  TakeLinkSpeed(lib, record, info_word1);

  r = ReadCardInfo(lib, record);
  if (r != ResOk) {
    ClosePipes(lib);
    return r;
  }
  r = ReadEEPArea(lib, record);
  ClosePipes(lib);
  return r;
}

ResultCode ReadCardInfo(Library &lib, CardRecord *record) {
  ResultCode r = CommandPacket(lib, CMD_CARD_INFO).SendForData(kCardInfoDataBytes);
  if (r != ResOk) return r;
  ReplyView reply(lib);
  const uint8_t major = reply.Byte();
  const uint8_t minor = reply.Byte();
  record->FirmwareVersion = uint32_t{major} << 24 | uint32_t{minor} << 16;
  record->SerialNumber = reply.Le32();
  return ResOk;
}

ResultCode SetSerialNo(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (!state.CardFound) return ResNotConnected;
  if (record == nullptr) return ResBadParameter;
  ResultCode r = OpenCard(lib);
  if (r != ResOk) return r;
  r = CommandPacket(lib, CMD_SET_SERIAL).Le32(record->SerialNumber).Send();
  ClosePipes(lib);
  return r;
}

ResultCode WriteEEPArea(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  ResultCode r =
      CommandPacket(lib, CMD_WRITE_EEPROM).Bytes(record->EepromArea, kEepromAreaSize).Send();
  ClosePipes(lib);
  return r;
}

ResultCode ReadEEPArea(Library &lib, CardRecord *record) {
  LibraryState &state = lib.state;
  if (state.Acquiring) return ResTransferStarted;
  if (record == nullptr) return ResBadParameter;
  ResultCode r = CommandPacket(lib, CMD_READ_EEPROM).SendForData(kEepromAreaSize);
  ClosePipes(lib);
  if (r == ResOk) ReplyView(lib).Bytes(record->EepromArea, kEepromAreaSize);
  return r;
}

}  // namespace kvq
