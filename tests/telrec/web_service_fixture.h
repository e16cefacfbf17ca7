// The desk (desk_fixture.h) with the service's page on a free port, for
// the page's tests.
#pragma once

#include "desk_fixture.h"

namespace telrec_web_test {

using namespace telrec;
using namespace telrec_test;
namespace fs = std::filesystem;

class TelrecWebService : public TelrecDesk {
protected:
    void SetUp() override { set_up_desk("telrec_page_", "data", 60); }

    // The service on a free port; its port once the telephone is ready (0
    // when it is not).
    int start_service()
    {
        if (!TelrecDesk::start_service({"run", "--allow-root", "--telsnd", TELSND_PATH, "--card",
                                        "A1B2=vphone", "--ring-gap", "2", "--web-port", "0"}))
            return 0;
        int port = 0;
        wait_until([&] {
            const Json::Value st = status();
            port = st["web_port"].isInt() ? st["web_port"].asInt() : 0;
            return port > 0;
        });
        return port;
    }
};

}  // namespace telrec_web_test
