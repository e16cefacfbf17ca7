// libtelhid.so is assembled from the objects of its components; the linker
// version script telhid.map decides what it exports. This unit pins the
// exported declarations to the definitions' types at build time, and the
// components' own copies of the public result codes to the public enum: the
// protocol engine and the device layer cannot include telhid.h's table, but
// what they return reaches applications unchanged.
#include "device/drv_hid.h"
#include "manager/telhid.h"
#include "protocol/proto.h"

static_assert(sizeof(hid_event_cb) == sizeof(void*), "callback is a plain function pointer");

static_assert(PROT_ERR_BUFF_NOT_ENOUGH == ERR_BUFF_NOT_ENOUGH, "encoder: buffer too small");
static_assert(PROT_ERR_UNKNOWN_CMD == ERR_UNKOWN_CMD, "encoder: unknown command");
static_assert(PROT_ERR_WRONG_PARAM == ERR_WRONG_PARAM, "encoder: wrong parameter");
static_assert(HID_ERR_DEVICE == ERR_DEVICE, "driver: report refused by the device");
