// Mount of a newly found telephone: the information queries, the reading of
// their answers, and the announcement once it is online.
#include "core/log_control.h"
#include "manager/mount.h"

#include <unistd.h>

#include <cstdio>

#include "core/log.h"
#include "manager/hid_server.h"
#include "protocol/proto.h"

static CHidManagerServer* manager_of(CHidDevice* device)
{
    return static_cast<CHidManagerServer*>(device->get_parent());
}

int dev_mount_event(void* device, unsigned char* data, int length)
{
    auto* dev = static_cast<CHidDevice*>(device);
    if (!dev)
        return -1;
    CHidManagerServer* mgr = manager_of(dev);
    if (data)
        return mgr->on_hid_event(dev, data, length);
    mgr->query_dev_info(dev);
    return 0;
}

int CHidManagerServer::query_dev_info(CHidDevice* device)
{
    if (device->get_prop(HID_PROP_PENDING) == 0) {
        // Every device the manager holds is a CManagedDevice (created by the
        // scan only).
        auto* managed = static_cast<CManagedDevice*>(device);
        if (managed->announced.exchange(true))
            return 0;

        CProtocol* prot = device->protocol ? device->protocol : ptr_prot_qm;
        std::string text;
        prot->format(&device->devinfo, str_text(STR_PHONE_ATTACHED), "0", text);
        LOGD(2, "m_prot:%s, evt=[%s]\n", prot->name(), text.c_str());
        // The announcement of a mount goes to the callback only.
        channel.deliver(text.c_str(), text.size(), false);
        return 0;
    }

    send_cmd(str_text(STR_USB_ONLINE), nullptr, -1);
    usleep(10 * 1000);
    if (device->get_prop(HID_PROP_VERSION) == -1) {
        send_cmd(str_text(STR_READ_VERSION), nullptr, -1);
        usleep(10 * 1000);
    }
    return 0;
}

void CHidManagerServer::on_mount_event(CHidDevice* device, te_STR_ID row, const std::string& text,
                                       const int* value)
{
    LOGD(8, "rx json:[%s]\n", text.c_str());
    if (row != STR_VERSION || !value)
        return;
    int version = *value;
    device->set_prop(HID_PROP_VERSION, &version);
    log_progress(5, "VER = %d\n", version);
}
