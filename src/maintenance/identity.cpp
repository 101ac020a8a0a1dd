// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "maintenance/identity.h"

namespace kvq {

const char kDriverTextFirstGeneration[] = "";
const char kDriverTextSecondGeneration[] = "";
ResultCode InitCard(Library &, CardRecord *) { return ResNotConnected; }
ResultCode InitialiseCard(Library &, CardRecord *) { return ResNotConnected; }
ResultCode ReadCardInfo(Library &, CardRecord *) { return ResNotConnected; }
ResultCode SetSerialNo(Library &, CardRecord *) { return ResNotConnected; }
ResultCode WriteEEPArea(Library &, CardRecord *) { return ResNotConnected; }
ResultCode ReadEEPArea(Library &, CardRecord *) { return ResNotConnected; }

}  // namespace kvq
