// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "device/command_channel.h"

namespace kvq {

ResultCode SendCommand(Library &, uint8_t, uint32_t) { return ResNotConnected; }
ResultCode RecoverAfterIoError(Library &, ResultCode c) { return c; }
ResultCode QueryDriverInfo(Library &, uint32_t *, uint32_t *) { return ResCardRemoved; }

}  // namespace kvq
