// The fixture of the opened-telephone tests: devices mounted on virtual
// telephones with the recording handler, closed at the end of the test.
#pragma once

#include <memory>
#include <vector>

#include "device/drv_hid.h"
#include "protocol/proto.h"
#include "sink.h"
#include "vphone.h"

namespace devtest {

class Device : public VPhoneTest {
protected:
    void SetUp() override
    {
        VPhoneTest::SetUp();
        Sink::get().reset();
    }
    void TearDown() override
    {
        for (auto& d : devices_)
            d->close();
        devices_.clear();
        CProtocol::freeAll();
        VPhoneTest::TearDown();
    }
    // A device on `phone`, mounted with the recording handler.
    CHidDevice* mounted(const CHidDriver* drv, const vtel::CPhone& phone, unsigned short number = 1,
                        const CHidTiming& timing = {})
    {
        devices_.push_back(std::make_unique<CHidDevice>(drv, phone.path(), timing));
        CHidDevice* d = devices_.back().get();
        EXPECT_EQ(d->mount(&parent_, Sink::handler, number), 0);
        return d;
    }

    int parent_ = 0;
    std::vector<std::unique_ptr<CHidDevice>> devices_;
};

}  // namespace devtest
