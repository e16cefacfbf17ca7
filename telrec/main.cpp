// telrec: records every call of the USB desk telephones into a call log.
#include <signal.h>

#include <atomic>
#include <iostream>

#include "commands.h"
#include "open_page.h"
#include "options.h"
#include "service.h"
#include "telhid.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop.store(true);
}

// A service's journal wants the library's warnings and failures, not its
// progress lines (the drivers announce themselves while it loads).
void quiet_library()
{
    telhid_set_log_level(4);
}
TELHID_BEFORE_LOAD(quiet_library);

}  // namespace

int main(int argc, char** argv)
{
    std::string error;
    const std::optional<telrec::COptions> o =
        telrec::parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!o) {
        std::cerr << "telrec: " << error << "\n" << telrec::kUsage;
        return 2;
    }
    if (o->command == "help") {
        std::cout << telrec::kUsage;
        return 0;
    }
    if (o->command == "list")
        return telrec::list_calls(*o);
    if (o->command == "show")
        return telrec::show_call(*o);
    if (o->command == "play")
        return telrec::play_call(*o);
    if (o->command == "export")
        return telrec::export_calls(*o);
    if (o->command == "delete")
        return telrec::delete_call(*o);
    if (o->command == "status")
        return telrec::show_status(*o);
    if (o->command == "open")
        return telrec::open_page(*o);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    telrec::CService service(*o);
    return service.run(g_stop);
}
