// The poll cycle: one Modbus TCP connection and the 436 reads of the register map per round.
#include "mirelo214k_2.h"
#include "register_map.h"

int mirelo214k_2::RefreshStatus()
{
    // TODO: the poll round.
    return 0;
}
