// The application's control of the library's log.
#include "core/log_control.h"
#include "manager/telhid.h"

extern "C" {

int telhid_set_log_level(int level)
{
    return log_set_threshold(level);
}

void telhid_set_log_handler(telhid_log_handler handler, void* user)
{
    log_set_handler(handler, user);
}

}  // extern "C"
