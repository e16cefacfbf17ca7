// Command dispatch: a command is encoded once and the same bytes are written
// to one telephone or to all of them.
#include "core/log.h"
#include "device/drv_hid.h"
#include "manager/hid_server.h"
#include "protocol/proto.h"

int CHidManagerServer::send_cmd(const char* name, const char* param, int device)
{
    // After a stop the registered protocol objects are gone: a command then
    // fails as it does before any start.
    if (protocols.empty() || !running)
        return ERR_FAIL;
    if (!name)
        return ERR_UNKOWN_CMD;
    unsigned char buffer[256];
    int count = protocols.begin()->second->encode(name, param, buffer, sizeof(buffer));
    if (count < 0)
        return count;

    // The devices are written without holding the map lock: pacing takes
    // 32 ms per report, and the scan thread must stay free to add and remove
    // telephones meanwhile. The snapshot keeps each device alive.
    int result = 0;
    bool addressed = false;
    const bool all = (device == -1);
    const uint16_t number = static_cast<uint16_t>(device & 0xFFFF);
    for (device_ptr& dev : device_snapshot()) {
        if (all || static_cast<uint16_t>(dev->devinfo.id) == number) {
            addressed = true;
            result = dev->send(buffer, count);
        }
    }
    // A number that names no attached telephone is the caller's mistake (an
    // unplugged telephone's number is never reused), not a silent success.
    if (!all && !addressed)
        return ERR_DEVICE;
    return result;
}

int CHidManagerServer::get_status(char*, int)
{
    return 0;
}
