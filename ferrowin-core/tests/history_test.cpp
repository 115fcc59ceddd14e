/*
 * Tests the SQLite history store end to end. SetUp points FERRO_WIN_DATA_DIR at a fresh temporary
 * folder. Rows go in through insert_history_row on a store from open_history_store, and come back
 * out through list_history, which takes only a limit and a task filter and reads history.db under
 * that folder. RawDb is a second, independent connection to the same file. The tests use it to
 * inspect the schema, to plant rows the store itself would not write, and to hold an exclusive
 * lock while the store tries to write.
 */
#include "ferrowin/core/history.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "history/history_open.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_log.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

// A connection of the test's own, beside the store under test.
class RawDb {
public:
    // sqlite3_open normally leaves a handle in db_ even when it fails, and the destructor closes
    // whatever db_ holds, so a failed open does not leak the connection.
    explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawDb() { sqlite3_close(db_); }
    // ASSERT_EQ inside this helper returns only from exec, not from the calling test, so later
    // steps of a test still run after a failed statement; the SQL text goes into the failure
    // message.
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        std::string value;
        // A statement that produces no row leaves value empty, which tests can compare against the
        // expected name.
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

class HistoryTest : public ::testing::Test {
protected:
    // Each test gets its own data_ path, so list_history and open() both resolve to the same
    // history.db and never see another test's rows; data_ is only a path here and nothing in SetUp
    // creates the folder.
    void SetUp() override {
        // Installs the log file that installed_log_text reads back later, so the locked-database
        // test can find its logged error.
        test::installed_log_file();
        data_ = temp_.path() / "data";
        setenv("FERRO_WIN_DATA_DIR", data_.c_str(), 1);
    }
    void TearDown() override { unsetenv("FERRO_WIN_DATA_DIR"); }
    // Opens history.db directly under data_, the same file that list_history resolves through the
    // environment variable, so rows inserted here show up in listings.
    std::shared_ptr<HistoryStore> open() {
        auto store = open_history_store(data_ / "history.db");
        EXPECT_TRUE(store) << store.error().full();
        return *store;
    }
    test::TempDir temp_{"history-test"};
    fs::path data_;
};

// No store is opened first, yet a listing must succeed on a missing database and leave behind the
// table, its index, WAL journal mode and the exact column order.
TEST_F(HistoryTest, AFreshDataFolderGetsTheDatabaseTableAndIndex) {
    const auto rows = list_history(std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().full();
    EXPECT_TRUE(rows->empty());

    RawDb db(data_ / "history.db");
    EXPECT_EQ(db.scalar("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'history'"), "history");
    EXPECT_EQ(db.scalar("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'history'"),
              "idx_history_task");
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("SELECT group_concat(name, ',') FROM pragma_table_info('history')"),
              "id,ts,task,src,result,orig_bytes,result_bytes,status,error");
}

// Sixty alternating even/odd rows plus one failed row make 61 rows, more than the 50 that a null
// limit returns. The failed row is inserted last and must come first, which pins newest-first
// order. Its omitted result reads back as an empty string.
TEST_F(HistoryTest, ListsNewestFirstWithinTheLimit) {
    auto store = open();
    for (unsigned i = 0; i < 60; ++i) {
        insert_history_row(*store, {.task = i % 2 == 0 ? "even" : "odd",
                                    .src = fmt::format("/w/{}.jpg", i),
                                    .result = fmt::format("/o/{}.webp", i),
                                    .orig_bytes = 1000u + i,
                                    .result_bytes = 10u + i,
                                    .status = "ok"});
    }
    insert_history_row(*store, {.task = "even",
                                .src = "/w/bad.jpg",
                                .orig_bytes = 7,
                                .result_bytes = 0,
                                .status = "fail",
                                .error = "解码失败: x"});

    const auto all = list_history(std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 50u);
    const HistoryRow& newest = all->front();
    EXPECT_EQ(newest.src, "/w/bad.jpg");
    EXPECT_EQ(newest.result, "");
    EXPECT_EQ(newest.status, "fail");
    EXPECT_EQ(newest.error, "解码失败: x");
    // "YYYY-MM-DD hh:mm:ss"
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(newest.ts.size(), shape.size()) << newest.ts;
    // Each 'd' position must hold a digit and every other position must match exactly; e.g.
    // "2025-01-01 00:00:00" passes.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(newest.ts[i])) != 0
                                    : newest.ts[i] == shape[i])
            << newest.ts;
    }
    // The second-newest row is i = 59, which is odd, so orig_bytes is 1000 + 59 = 1059 and
    // result_bytes is 10 + 59 = 69.
    const HistoryRow& next = (*all)[1];
    EXPECT_EQ(next.task, "odd");
    EXPECT_EQ(next.src, "/w/59.jpg");
    EXPECT_EQ(next.result, "/o/59.webp");
    EXPECT_EQ(next.orig_bytes, 1059u);
    EXPECT_EQ(next.result_bytes, 69u);
    EXPECT_EQ(next.status, "ok");

    // A limit of zero yields nothing; it does not fall back to the default of 50.
    EXPECT_TRUE(list_history(0, std::nullopt)->empty());
    // The three newest "even" rows are the failed row, then i = 58 and i = 56.
    const auto even = list_history(3, "even");
    ASSERT_TRUE(even);
    ASSERT_EQ(even->size(), 3u);
    EXPECT_EQ((*even)[0].src, "/w/bad.jpg");
    EXPECT_EQ((*even)[1].src, "/w/58.jpg");
    EXPECT_EQ((*even)[2].src, "/w/56.jpg");
    // An empty task filter is a real filter that matches no row, unlike std::nullopt, which
    // applies no filter.
    EXPECT_TRUE(list_history(std::nullopt, "")->empty());
    // A limit above the row count simply returns all 61 rows.
    EXPECT_EQ(list_history(1000, std::nullopt)->size(), 61u);
}

// Quotes and semicolons in task and error are stored as plain text: the table survives, and
// filtering on the same text finds exactly that row. The 0xff byte in src is not UTF-8, so it
// reads back as U+FFFD.
TEST_F(HistoryTest, TextsAreBoundAsTheyAre) {
    auto store = open();
    const std::string hostile = "x'); DROP TABLE history; --";
    insert_history_row(*store, {.task = hostile,
                                .src = "/w/bad\xff.jpg",
                                .orig_bytes = 1,
                                .result_bytes = 0,
                                .status = "fail",
                                .error = hostile});
    const auto rows = list_history(std::nullopt, hostile);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].task, hostile);
    EXPECT_EQ((*rows)[0].src, "/w/bad\uFFFD.jpg");
}

// Rows planted through RawDb bypass the store. A negative orig_bytes lists as 0. A text in that
// integer column fails any listing that includes the row, while filtering on "t" skips the bad row
// and still succeeds. A blob in ts fails the listing for "v".
TEST_F(HistoryTest, NegativeSizesReadAsZeroAndForeignTypesFailTheList) {
    auto store = open();
    RawDb db(data_ / "history.db");
    db.exec(
        "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
        "VALUES ('2025-01-01 00:00:00', 't', 's', 'r', -5, 0, 'ok', '')");
    const auto rows = list_history(std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().full();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].orig_bytes, 0u);

    db.exec(
        "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
        "VALUES ('2025-01-01 00:00:00', 'u', 's', 'r', 'lots', 0, 'ok', '')");
    EXPECT_FALSE(list_history(std::nullopt, std::nullopt));
    EXPECT_TRUE(list_history(std::nullopt, "t"));
    db.exec(
        "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
        "VALUES (X'00', 'v', 's', 'r', 1, 0, 'ok', '')");
    EXPECT_FALSE(list_history(std::nullopt, "v"));
}

// Eight threads each insert 40 rows through one shared store; all 320 rows must land, and each
// task name t0 to t7 must hold exactly 40.
TEST_F(HistoryTest, WorkersInsertConcurrentlyThroughOneStore) {
    auto store = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                insert_history_row(*store, {.task = fmt::format("t{}", t),
                                            .src = fmt::format("/w/{}", i),
                                            .result = "/o/x",
                                            .orig_bytes = 1,
                                            .result_bytes = 1,
                                            .status = "ok"});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto rows = list_history(1000, std::nullopt);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 320u);
    EXPECT_EQ(list_history(1000, "t3")->size(), 40u);
}

// The store is opened with a 50 ms wait while RawDb holds BEGIN EXCLUSIVE, so the insert gives up.
// The test sees that only through the logged error and the missing row. After COMMIT the same
// insert succeeds, so the store stays usable after a failed write.
TEST_F(HistoryTest, AnInsertIntoALockedDatabaseIsLoggedAndLost) {
    auto store = open_history_store(data_ / "history.db", std::chrono::milliseconds(50));
    ASSERT_TRUE(store);
    RawDb holder(data_ / "history.db");
    holder.exec("BEGIN EXCLUSIVE");
    insert_history_row(**store,
                       {.task = "locked", .src = "/w/locked.jpg", .orig_bytes = 1, .result_bytes = 0, .status = "ok"});
    holder.exec("COMMIT");

    EXPECT_NE(test::installed_log_text().find("[ERROR] 历史写入失败: database is locked"), std::string::npos)
        << test::installed_log_text();
    EXPECT_TRUE(list_history(std::nullopt, "locked")->empty());
    insert_history_row(**store,
                       {.task = "locked", .src = "/w/locked.jpg", .orig_bytes = 1, .result_bytes = 0, .status = "ok"});
    EXPECT_EQ(list_history(std::nullopt, "locked")->size(), 1u);
}

// The 0xff byte makes the directory name invalid as Unicode. The error message shows that byte as
// U+FFFD and carries an underlying cause.
TEST_F(HistoryTest, APathThatIsNotUnicodeIsRefused) {
    const fs::path path = data_ / "bad\xff" / "history.db";
    const auto store = open_history_store(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "打开历史库失败: " + data_.string() + "/bad\uFFFD/history.db");
    EXPECT_TRUE(store.error().has_cause());
}

// A regular file named blocker stands where a folder must be created. The open fails, and unlike
// the non-Unicode path, the error has no cause attached.
TEST_F(HistoryTest, AFolderInTheWayFailsTheOpen) {
    fs::create_directories(data_);
    test::write_text(data_ / "blocker", "x");
    const auto store = open_history_store(data_ / "blocker" / "history.db");
    ASSERT_FALSE(store);
    EXPECT_FALSE(store.error().has_cause());
}

}  // namespace
}  // namespace ferrowin::core
