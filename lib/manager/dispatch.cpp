// Command dispatch: a command is encoded once and the same bytes are written
// to one telephone or to all of them.
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "device/drv_hid.h"
#include "manager/hid_server.h"
#include "protocol/proto.h"

namespace {

using device_ptr = std::shared_ptr<CHidDevice>;

// Writes the same bytes to every target, in one lane per telephone so that
// each paces itself while the others are written. The telephones of a
// driver with shared pacing (TL8258) form a single lane, in map order.
// Returns the result of the last target (map order).
int write_concurrently(const std::vector<device_ptr>& targets, unsigned char* bytes, int count)
{
    std::vector<int> results(targets.size(), 0);
    std::vector<std::vector<size_t>> lanes;
    std::map<const CHidDriver*, size_t> shared_lanes;
    for (size_t i = 0; i < targets.size(); ++i) {
        const CHidDriver* driver = targets[i]->driver;
        if (driver->shared_pacing) {
            auto [it, added] = shared_lanes.try_emplace(driver, lanes.size());
            if (added)
                lanes.emplace_back();
            lanes[it->second].push_back(i);
        } else {
            lanes.push_back({i});
        }
    }
    auto run_lane = [&](const std::vector<size_t>& lane) {
        for (size_t i : lane)
            results[i] = targets[i]->send(bytes, count);
    };
    std::vector<std::thread> helpers;
    size_t inline_from = 0;  // lanes the calling thread writes itself
    try {
        for (; inline_from + 1 < lanes.size(); ++inline_from)
            helpers.emplace_back(run_lane, std::cref(lanes[inline_from]));
    } catch (const std::system_error& e) {
        LOGD(4, "broadcast without threads: %s\n", e.what());
    }
    for (size_t l = inline_from; l < lanes.size(); ++l)
        run_lane(lanes[l]);
    for (std::thread& t : helpers)
        t.join();
    return results.empty() ? 0 : results.back();
}

}  // namespace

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
    if (device == -1)
        return write_concurrently(device_snapshot(), buffer, count);
    // Device numbers are 16 bits wide: a larger number, or another negative
    // one, names no telephone (cut to 16 bits it would name one).
    if (device < 0 || device > 0xFFFF)
        return ERR_DEVICE;
    int result = 0;
    bool addressed = false;
    for (device_ptr& dev : device_snapshot()) {
        if (dev->devinfo.id == device) {
            addressed = true;
            result = dev->send(buffer, count);
        }
    }
    // A number that names no attached telephone is the caller's mistake (an
    // unplugged telephone's number is never reused), not a silent success.
    if (!addressed)
        return ERR_DEVICE;
    return result;
}

int CHidManagerServer::get_status(char*, int)
{
    return 0;
}
