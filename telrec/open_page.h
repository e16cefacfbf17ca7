// telrec open: the running service's page in the user's browser.
#pragma once

#include "options.h"

namespace telrec {

// Hands xdg-open the page's address with the secret, which the page turns
// into its session cookie. Returns the exit code: 3 when telrec is not
// running, 1 when it runs without its page or the browser did not start.
int open_page(const COptions& o);

}  // namespace telrec
