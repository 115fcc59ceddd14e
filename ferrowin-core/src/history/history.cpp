/*
 * Keeps the processing history in an SQLite database with one table and an index on the task
 * column. open_history_store creates the parent folder, opens the file, and sets the busy timeout,
 * write-ahead logging and synchronous mode before creating the schema. insert_history_row stamps
 * the row, turns its paths into UTF-8 and binds the eight columns on one statement per store, all
 * under the store's mutex; a failed insert is logged, not returned. list_history opens its own
 * store on data_dir()/history.db and reads rows newest first, optionally for one task. It checks
 * each column's type and UTF-8 as it reads.
 */
#include "ferrowin/core/history.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/unicode.hpp"
#include "history/history_open.hpp"
#include "logging/utc_time.hpp"

namespace ferrowin::core {

namespace {

// 5 seconds of retrying a locked database before a statement gives up, used by the one-argument
// open.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5'000);

// IF NOT EXISTS makes reopening an existing database leave its rows alone. The index serves
// kListByTask, and AUTOINCREMENT ids give the order both lists sort by.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts TEXT NOT NULL,\n"
    "    task TEXT NOT NULL,\n"
    "    src TEXT NOT NULL,\n"
    "    result TEXT NOT NULL,\n"
    "    orig_bytes INTEGER NOT NULL,\n"
    "    result_bytes INTEGER NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    error TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_history_task ON history(task);";

// The parameters follow the column order, and insert_history_row binds them by these indexes 1 to
// 8.
constexpr const char* kInsert =
    "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Newest first by id, and at most ?2 rows.
constexpr const char* kListByTask =
    "SELECT ts, task, src, result, orig_bytes, result_bytes, status, error\n"
    "FROM history WHERE task = ?1 ORDER BY id DESC LIMIT ?2";

// The same columns, in the same order, as kListByTask, so read_row serves both queries.
constexpr const char* kListAll =
    "SELECT ts, task, src, result, orig_bytes, result_bytes, status, error\n"
    "FROM history ORDER BY id DESC LIMIT ?1";

// A null handle means SQLite could not even allocate the connection, so there is no message to ask
// for.
Error sqlite_error(sqlite3* db) { return Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory"); }

struct StatementCloser {
    // sqlite3_finalize accepts a null statement, so an empty pointer is harmless here.
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    // A failed prepare may still leave a statement behind; finalizing releases it whether or not
    // it is null.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(sqlite_error(db));
    }
    return Statement(raw);
}

Status bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on how long the
    // caller's buffer lives. The length is passed, so the text needs no terminating NUL.
    if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    return {};
}

Status bind_int(sqlite3* db, sqlite3_stmt* statement, int index, std::uint64_t value) {
    // A value above the signed 64-bit maximum, such as 2^63, would turn negative when cast, so it
    // is refused with an error.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
        return fail(fmt::format("整数超出范围: {}", value));
    }
    if (sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    return {};
}

Error column_type_error(sqlite3_stmt* statement, int index) {
    // SQLite's type codes run from 1 (INTEGER) to 5 (NULL). Slot 0 is unused, and any other code
    // prints "?".
    static constexpr const char* kTypeNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    const int type = sqlite3_column_type(statement, index);
    return Error(fmt::format("invalid column type {} at index {}, name {}",
                             type >= 1 && type <= 5 ? kTypeNames[type] : "?", index,
                             sqlite3_column_name(statement, index)));
}

Result<std::string> text_column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) != SQLITE_TEXT) return fail(column_type_error(statement, index));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    // The bytes are read after the text, as SQLite requires for a correct count. Taking the length
    // from the count keeps any NUL bytes inside the value.
    std::string text(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    if (!is_valid_utf8(text)) return fail(fmt::format("invalid UTF-8 in column {}", index));
    return text;
}

// Sizes stored below 1 (a damaged or foreign row) read as 0.
Result<std::uint64_t> size_column(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) != SQLITE_INTEGER) return fail(column_type_error(statement, index));
    const sqlite3_int64 value = sqlite3_column_int64(statement, index);
    // Example: -5 and 0 both read as 0, and 42 reads as 42.
    return value < 1 ? 0 : static_cast<std::uint64_t>(value);
}

Result<HistoryRow> read_row(sqlite3_stmt* statement) {
    HistoryRow row;
    // The slots line up with the SELECT's column order. The two null slots skip the integer
    // columns 4 and 5, which are read as sizes below.
    std::string* texts[] = {&row.ts, &row.task, &row.src, &row.result, nullptr, nullptr, &row.status, &row.error};
    for (int i = 0; i < 8; ++i) {
        if (texts[i] == nullptr) continue;
        auto text = TRY(text_column(statement, i));
        *texts[i] = std::move(text);
    }
    auto orig = TRY(size_column(statement, 4));
    auto result = TRY(size_column(statement, 5));
    row.orig_bytes = orig;
    row.result_bytes = result;
    return row;
}

}  // namespace

class HistoryStore {
public:
    // The store owns the handle even when the open failed, so the destructor closes it on every
    // path.
    explicit HistoryStore(sqlite3* db) : db_(db) {}
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;
    ~HistoryStore() {
        // The cached insert is finalized first, so the connection has no statement left open when
        // it closes. sqlite3_close_v2 accepts a null handle.
        insert_.reset();
        sqlite3_close_v2(db_);
    }

    // The connection is opened without SQLite's own mutex; this one
    // serialises every use of it, the insert statement's included.
    std::mutex mutex;
    sqlite3* db() const { return db_; }

    // The insert, prepared on first use and kept for every later row.
    Result<sqlite3_stmt*> insert_statement() {
        // Only reached under the store's mutex, so two threads never prepare the statement at
        // once.
        if (!insert_) {
            auto prepared = TRY(prepare(db_, kInsert));
            insert_ = std::move(prepared);
        }
        return insert_.get();
    }

private:
    sqlite3* db_;
    Statement insert_;
};

Result<std::shared_ptr<HistoryStore>> open_history_store(const std::filesystem::path& db_path,
                                                         std::chrono::milliseconds busy_timeout) {
    // A bare file name has no parent folder and is opened in the working folder.
    if (db_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(db_path.parent_path(), ec);
        if (ec) return fail(Error::from_os(ec));
    }
    const std::string open_context = fmt::format("打开历史库失败: {}", path_text(db_path));
    const std::string& native = db_path.native();
    // The C string would end at the NUL, so "a\0b" would open "a".
    if (native.find('\0') != std::string::npos) return fail(Error(open_context, Error("路径含 NUL 字符")));
    if (!is_valid_utf8(native)) return fail(Error(open_context, Error("路径不是有效的 Unicode 文本")));

    sqlite3* raw = nullptr;
    // With URI names on, a path written as a "file:" URI is parsed as one. NOMUTEX relies on the
    // store's own mutex for every use of the connection.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
    // Made before rc is checked, so the failed handle SQLite may return is closed by the store on
    // the early return below.
    auto store = std::make_shared<HistoryStore>(raw);
    if (rc != SQLITE_OK) return fail(Error(open_context, sqlite_error(raw)));
    if (sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
        return fail(Error(open_context, sqlite_error(raw)));
    }
    if (sqlite3_exec(raw, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(sqlite_error(raw));
    }
    // With write-ahead logging, NORMAL still keeps the database consistent
    // through a crash or power cut (only the newest rows may be lost) and
    // spares every insert its own fsync, which would otherwise cost more than
    // the rest of a file's bookkeeping.
    if (sqlite3_exec(raw, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(sqlite_error(raw));
    }
    // sqlite3_exec runs both statements of the schema, the table first and then the index.
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_error(raw));
    return store;
}

Result<std::shared_ptr<HistoryStore>> open_history_store(const std::filesystem::path& db_path) {
    return open_history_store(db_path, kBusyTimeout);
}

void insert_history_row(HistoryStore& store, const HistoryRow& row) {
    // Stamped before the lock: id order and ts order may differ by a moment.
    const std::string ts = row.ts.empty() ? format_timestamp(utc_now()) : row.ts;
    // Paths may hold any bytes; the columns hold text.
    const std::string src = to_utf8_lossy(row.src);
    const std::string result = to_utf8_lossy(row.result);

    Status outcome;
    {
        // One lock covers preparing, binding, stepping and resetting, so two rows never mix their
        // bindings.
        const std::lock_guard lock(store.mutex);
        sqlite3* db = store.db();
        auto statement = store.insert_statement();
        if (!statement) {
            outcome = fail(std::move(statement.error()));
        } else {
            sqlite3_stmt* s = *statement;
            outcome = [&]() -> Status {
                // All eight bindings run, in order, before any result is checked. The first
                // failure is the one returned.
                for (auto bound : {bind_text(db, s, 1, ts), bind_text(db, s, 2, row.task), bind_text(db, s, 3, src),
                                   bind_text(db, s, 4, result), bind_int(db, s, 5, row.orig_bytes),
                                   bind_int(db, s, 6, row.result_bytes), bind_text(db, s, 7, row.status),
                                   bind_text(db, s, 8, row.error)}) {
                    if (!bound) return bound;
                }
                // An insert finishes with SQLITE_DONE. Anything else counts as a failure,
                // including a lock still held after the busy timeout.
                if (sqlite3_step(s) != SQLITE_DONE) return fail(sqlite_error(db));
                return {};
            }();
            // Ready for the next row, whatever this one did.
            sqlite3_reset(s);
            // Cleared as well as reset, so a failed row leaves no values behind for the next one.
            sqlite3_clear_bindings(s);
        }
    }
    // The caller is never told of a failure; a lost row shows only in the log.
    if (!outcome) write_log(LogLevel::Error, fmt::format("历史写入失败: {:#}", outcome.error()));
}

Result<std::vector<HistoryRow>> list_history(std::optional<std::uint32_t> limit, std::optional<std::string> task) {
    // Each call opens a new connection and reruns the setup and schema. The connection closes when
    // the store is released on return.
    auto store = TRY(open_history_store(data_dir() / "history.db"));
    // Without a limit, at most 50 rows are returned.
    const std::uint32_t count = limit.value_or(50);

    const std::lock_guard lock(store->mutex);
    sqlite3* db = store->db();
    // Prepared fresh on each call and finalized when the statement leaves scope, apart from the
    // store's cached insert.
    auto statement = TRY(prepare(db, task ? kListByTask : kListAll));
    sqlite3_stmt* s = statement.get();
    if (task) {
        TRY(bind_text(db, s, 1, *task));
        // A 32-bit count always fits, so bind_int's range check cannot refuse it here.
        TRY(bind_int(db, s, 2, count));
    } else {
        TRY(bind_int(db, s, 1, count));
    }

    std::vector<HistoryRow> rows;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return rows;
        // SQLITE_ROW goes on to the next row. Any other code fails the whole list, and so does a
        // row with a bad type or text.
        if (rc != SQLITE_ROW) return fail(sqlite_error(db));
        auto row = TRY(read_row(s));
        rows.push_back(std::move(row));
    }
}

}  // namespace ferrowin::core
