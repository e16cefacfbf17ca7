// The event channel carries caller numbers and key presses: on this host it
// may only reach a listener of the library's own user (or root).
#pragma once

// Whether the connected event socket may be written to. A loopback peer is
// looked up in the kernel: its listener must belong to the library's
// effective user or to root, and the socket at the other end to no other
// user. Other hosts are the application's own choice and are not checked.
// Logs the reason when the answer is no; the caller then closes the socket.
bool event_peer_trusted(int sock);
