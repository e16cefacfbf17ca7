// Column 2 of the message table: stable ASCII identifiers (lower case,
// words joined by "_") and one-line English meanings.
#pragma once

#include "protocol/str_table.h"

struct str_ascii_t {
    const char* id;       // e.g. "handset_up"; null for the rows that do not exist
    const char* meaning;  // one line of English
};

extern const str_ascii_t m_ascii_tbl[STR_ROW_COUNT];

// Meaning of row `id`; "" for a row that does not exist.
const char* str_meaning(int id);
