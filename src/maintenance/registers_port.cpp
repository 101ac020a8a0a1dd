// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "maintenance/registers_port.h"

namespace kvq {

ResultCode ReadRegisters(Library &, CardRecord *) { return ResNotConnected; }
ResultCode WriteDataPort(Library &, CardRecord *) { return ResNotConnected; }
ResultCode WriteNDataToPort(Library &, uint32_t, const uint8_t *, uint8_t) { return ResNotConnected; }
ResultCode ReadDataPort(Library &, CardRecord *) { return ResNotConnected; }

}  // namespace kvq
