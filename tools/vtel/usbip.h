// A gadget on a usbip-vudc controller becomes a device of the same machine's
// USB host side once it is imported over loopback with the usbip tools
// (package usbip): the way to give a gadget isochronous endpoints, which the
// dummy controller lacks, and so a sound card.
#pragma once

#include <string>

namespace vtel::detail {

// Imports the gadget bound to `udc` ("usbip-vudc.N"), starting the export
// daemon (usbipd --device) on first use. 0, or -1 with a reason.
int usbip_import(const std::string& udc, std::string& why);

// Disconnects it again, as pulling the cable does. Nothing when it is not
// imported.
void usbip_release(const std::string& udc);

// Whether it is imported now. usbip ends the connection on its own when the
// host side receives the answer to a request it has given up on, which
// happens under load while the host enumerates the device.
bool usbip_imported(const std::string& udc);

// Ends the export daemon started here.
void usbip_stop();

}  // namespace vtel::detail
