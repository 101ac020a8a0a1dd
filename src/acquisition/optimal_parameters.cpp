// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "acquisition/optimal_parameters.h"

namespace kvq {

ResultCode SetOptimalAcqParameters(Library &, CardRecord *) { return ResNotConnected; }

}  // namespace kvq
