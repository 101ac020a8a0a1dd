// PENDING: placeholder so the tree links while this file's issue is open.
// Its owner replaces the whole file.
#include "sim/sim_card.h"

namespace kvq::sim {

void RegisterFromEnvironment(DeviceRouter &, Clock &) {}

}  // namespace kvq::sim
