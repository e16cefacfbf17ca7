// telrec open: the running service's page in the user's browser.
#pragma once

#include <string>

#include "options.h"

namespace telrec {

// Whether what listens on 127.0.0.1:port is this user's (the kernel's
// word): the secret is never handed to a program another user put on the
// page's port. false with the reason in error.
bool page_is_ours(int port, std::string& error);

// Hands xdg-open the page's address with the secret, which the page turns
// into its session cookie. Returns the exit code: 3 when telrec is not
// running, 1 when it runs without its page or the browser did not start.
int open_page(const COptions& o);

}  // namespace telrec
