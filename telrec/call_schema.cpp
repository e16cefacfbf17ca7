#include "call_schema.h"

namespace telrec {

namespace {

// Each hour's column in turn, as `each` with every @H@ the hour (0 .. 23),
// joined by ", ".
std::string for_each_hour(const std::string& each)
{
    std::string out;
    for (int h = 0; h < 24; ++h) {
        std::string one = each;
        for (size_t at = one.find("@H@"); at != std::string::npos; at = one.find("@H@", at))
            one.replace(at, 3, std::to_string(h));
        out += (h ? ", " : "") + one;
    }
    return out;
}

// 6: the chart's counts, kept by day, telephone and direction with a
// column per hour of the day, so that a chart over years of calls reads a
// row per day and telephone instead of every call. Triggers keep it; a
// row whose calls were all removed stays, with zeros. (INTEGER in both:
// PostgreSQL sums BIGINT as NUMERIC, several times slower.)
std::string calls_per_day_step(dialect_t dialect)
{
    const bool pg = dialect == dialect_t::postgres;
    // 1 when a row's (old, new, or the calls' own) local start is in the
    // hour, else 0.
    auto is_hour = [&](const std::string& row) {
        return "(CAST(substr(" + row + ".start_local, 12, 2) AS INTEGER) = @H@)" +
               (pg ? "::integer" : "");
    };
    auto key = [](const std::string& row) {
        return "day = substr(" + row + ".start_local, 1, 10) AND serial = " + row +
               ".serial AND direction = " + row + ".direction";
    };
    std::string sql =
        "CREATE TABLE calls_per_day (day TEXT NOT NULL, serial TEXT NOT NULL, direction TEXT "
        "NOT NULL, " +
        for_each_hour("h@H@ INTEGER NOT NULL DEFAULT 0") +
        ", PRIMARY KEY (day, serial, direction))" + (pg ? ";\n" : " WITHOUT ROWID;\n");
    sql += "INSERT INTO calls_per_day SELECT substr(start_local, 1, 10), serial, direction, " +
           for_each_hour("sum(" + is_hour("calls") + ")") + " FROM calls GROUP BY 1, 2, 3;\n";
    const std::string subtract = "UPDATE calls_per_day SET " +
                                 for_each_hour("h@H@ = h@H@ - " + is_hour("old")) + " WHERE " +
                                 key("old") + ";\n";
    const std::string add =
        "INSERT INTO calls_per_day VALUES (substr(new.start_local, 1, 10), new.serial, "
        "new.direction, " +
        for_each_hour(is_hour("new")) + ") ON CONFLICT (day, serial, direction) DO UPDATE SET " +
        for_each_hour("h@H@ = calls_per_day.h@H@ + excluded.h@H@") + ";\n";
    const std::string moved = "OF start_local, serial, direction";
    const std::string differ = pg ? " IS DISTINCT FROM " : " IS NOT ";
    const std::string when = " WHEN (old.start_local" + differ + "new.start_local OR old.serial" +
                             differ + "new.serial OR old.direction" + differ + "new.direction)";
    if (pg)
        return sql +
               "CREATE FUNCTION calls_per_day_count() RETURNS trigger LANGUAGE plpgsql AS $$\n"
               "BEGIN\nIF TG_OP <> 'INSERT' THEN\n" +
               subtract + "END IF;\nIF TG_OP <> 'DELETE' THEN\n" + add +
               "END IF;\nRETURN NULL;\nEND\n$$;\n"
               "CREATE TRIGGER calls_per_day_insert_delete AFTER INSERT OR DELETE ON calls FOR "
               "EACH ROW EXECUTE FUNCTION calls_per_day_count();\n"
               "CREATE TRIGGER calls_per_day_update AFTER UPDATE " +
               moved + " ON calls FOR EACH ROW" + when +
               " EXECUTE FUNCTION calls_per_day_count();\n";
    return sql + "CREATE TRIGGER calls_per_day_insert AFTER INSERT ON calls BEGIN\n" + add +
           "END;\nCREATE TRIGGER calls_per_day_delete AFTER DELETE ON calls BEGIN\n" + subtract +
           "END;\nCREATE TRIGGER calls_per_day_update AFTER UPDATE " + moved + " ON calls" + when +
           " BEGIN\n" + subtract + add + "END;\n";
}

struct schema_step_t {
    const char* sql;
    bool desk_only;  // the outbox: what waits to be sent to the office
    // The office's text where the two differ by more than a word.
    const char* postgres = nullptr;
    // A step written by a function, for text too repetitive to write out.
    std::string (*make)(dialect_t) = nullptr;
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
    // 5: an index of the numbers by their trigrams, so that a search for a
    // part of a number finds its few calls without reading every row. The
    // desk's: an FTS5 table over the calls' own text, kept in step by
    // triggers; it keeps no positions or sizes (a part is checked against
    // the number itself). The office's: pg_trgm's GIN index. Creating the
    // extension needs the CREATE right on the database; an office whose
    // role lacks it searches as before, by reading the log, until its
    // administrator creates the extension and the index (docs/telrec.md).
    {R"sql(
CREATE VIRTUAL TABLE calls_number USING fts5 (
    number, content = 'calls', content_rowid = 'id', tokenize = 'trigram', detail = 'none',
    columnsize = 0);
INSERT INTO calls_number (calls_number) VALUES ('rebuild');
CREATE TRIGGER calls_number_insert AFTER INSERT ON calls BEGIN
    INSERT INTO calls_number (rowid, number) VALUES (new.id, new.number);
END;
CREATE TRIGGER calls_number_delete AFTER DELETE ON calls BEGIN
    INSERT INTO calls_number (calls_number, rowid, number) VALUES ('delete', old.id, old.number);
END;
CREATE TRIGGER calls_number_update AFTER UPDATE OF number ON calls
WHEN old.number IS NOT new.number BEGIN
    INSERT INTO calls_number (calls_number, rowid, number) VALUES ('delete', old.id, old.number);
    INSERT INTO calls_number (rowid, number) VALUES (new.id, new.number);
END;
)sql",
     false, R"sql(
DO $$
BEGIN
    CREATE EXTENSION IF NOT EXISTS pg_trgm;
    CREATE INDEX calls_number_trigrams ON calls USING gin (number gin_trgm_ops);
EXCEPTION WHEN insufficient_privilege OR undefined_file OR undefined_object THEN
    RAISE NOTICE 'no index for parts of numbers: %', SQLERRM;
END
$$;
)sql"},
    {nullptr, false, nullptr, calls_per_day_step},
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

std::string chart_hour_sums()
{
    return for_each_hour("sum(h@H@)");
}

int schema_steps()
{
    return int(sizeof m_migrations / sizeof m_migrations[0]);
}

std::string schema_step(int n, dialect_t dialect)
{
    const schema_step_t& step = m_migrations[n];
    if (step.make)
        return step.make(dialect);
    if (step.desk_only && dialect != dialect_t::sqlite)
        return "";
    if (dialect == dialect_t::postgres && step.postgres)
        return step.postgres;
    std::string sql = step.sql;
    for (const word_t& w : m_words) {
        const std::string name = w.name;
        for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at))
            sql.replace(at, name.size(), dialect == dialect_t::sqlite ? w.sqlite : w.postgres);
    }
    return sql;
}

}  // namespace telrec
