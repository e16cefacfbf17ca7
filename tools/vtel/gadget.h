// Telephones as USB gadgets (see gadget.cpp): the transport of vtel-gadget.
#pragma once

namespace vtel::detail {

// From now on, plugging a telephone binds a HID gadget on a free dummy USB
// device controller instead of listing it behind the hidapi functions.
void use_gadget_transport();

// Unbinds and removes every gadget made here (at exit).
void remove_gadgets();

}  // namespace vtel::detail
