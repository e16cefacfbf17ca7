#include "call_schema.h"

namespace telrec {

namespace {

struct schema_step_t {
    const char* sql;
    bool desk_only;  // the outbox: what waits to be sent to the office
};

// Step n brings a database from version n to n + 1.
const schema_step_t m_migrations[] = {
    {R"sql(
CREATE TABLE calls (
    id @ID@,
    uuid TEXT NOT NULL UNIQUE,
    desk TEXT NOT NULL,
    serial TEXT NOT NULL,
    product TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('in', 'out', 'missed')),
    parallel INTEGER NOT NULL DEFAULT 0,
    number TEXT NOT NULL DEFAULT '',
    start_local TEXT NOT NULL,
    start_utc TEXT NOT NULL,
    answer_local TEXT,
    answer_utc TEXT,
    end_local TEXT,
    end_utc TEXT,
    duration @REAL@,
    recording TEXT,
    size @INT64@,
    length @REAL@,
    status TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('live', 'uploaded'))
);
CREATE INDEX calls_start ON calls (start_utc);
CREATE INDEX calls_serial_number ON calls (serial, number);
CREATE INDEX calls_status ON calls (status);
)sql",
     false},
    // 2: the page lists one telephone's calls newest first; with this index
    // that stays a walk along the index at any size of the log.
    {R"sql(
CREATE INDEX calls_serial_start ON calls (serial, start_utc);
)sql",
     false},
    // 3: the outbox. A row's outbox is the number of its latest change
    // while the office database has not got that change yet (NULL once it
    // has): the sender sends in that order and clears only the change it
    // sent. Rows from before go to the office too, oldest first.
    {R"sql(
ALTER TABLE calls ADD COLUMN outbox INTEGER;
UPDATE calls SET outbox = id;
CREATE INDEX calls_outbox ON calls (outbox) WHERE outbox IS NOT NULL;
)sql",
     true},
    // 4: the calls removed on the desk (telrec delete, the days to keep)
    // that the office's log still has: removed there too, then forgotten.
    {R"sql(
CREATE TABLE removed (uuid TEXT PRIMARY KEY);
)sql",
     true},
};

struct word_t {
    const char* name;
    const char* sqlite;
    const char* postgres;
};

const word_t m_words[] = {
    {"@ID@", "INTEGER PRIMARY KEY", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
    {"@REAL@", "REAL", "DOUBLE PRECISION"},
    {"@INT64@", "INTEGER", "BIGINT"},
};

}  // namespace

int schema_steps()
{
    return int(sizeof m_migrations / sizeof m_migrations[0]);
}

std::string schema_step(int n, dialect_t dialect)
{
    const schema_step_t& step = m_migrations[n];
    if (step.desk_only && dialect != dialect_t::sqlite)
        return "";
    std::string sql = step.sql;
    for (const word_t& w : m_words) {
        const std::string name = w.name;
        for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at))
            sql.replace(at, name.size(), dialect == dialect_t::sqlite ? w.sqlite : w.postgres);
    }
    return sql;
}

}  // namespace telrec
