// The embedded durable store: one SQLite database in WAL mode, one row per tree item.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "server/base/result_codes.h"
#include "server/base/server_log.h"
#include "server/stores/tree_store.h"

namespace shd {

namespace {

// An INTEGER PRIMARY KEY is SQLite's own rowid, so puts and removes find a row by id without a
// further index.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items ("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " is_value INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " value BLOB NOT NULL,"
    " owner BLOB NOT NULL,"
    " rights BLOB,"  // NULL: the item inherits its rights
    " ord INTEGER NOT NULL)";

// Holds one connection and four statements compiled on it. Open must succeed before Load or Apply,
// as both use the connection without testing it; OpenSqliteStore hands out no store whose Open
// failed. The connection is opened with NOMUTEX, so the mutex here is what keeps two threads from
// using it at once.
class CSqliteStore : public CTreeStore {
 public:
  explicit CSqliteStore(std::string path) : m_path(std::move(path)) {}
  ~CSqliteStore() override {
    // Statements go first, since sqlite3_close refuses a connection that still has some. After a
    // failed Open some are null, which sqlite3_finalize accepts.
    for (sqlite3_stmt *stmt : {m_begin, m_commit, m_put, m_remove}) sqlite3_finalize(stmt);
    if (m_db != nullptr) sqlite3_close(m_db);
  }

  bool Open(StoreSync sync, std::string *error) {
    // Only a missing file makes a new store: an empty or unreadable one is not taken for one
    // (the server would start with an empty tree and write over it).
    struct stat st;
    const bool exists = ::stat(m_path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
      *error = "cannot open store " + m_path + ": " + std::strerror(errno);
      return false;
    }
    if (exists) {
      const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        *error = "cannot open store " + m_path + ": " + std::strerror(errno);
        return false;
      }
      ::close(fd);
      if (!S_ISREG(st.st_mode)) {
        *error = "store " + m_path + " is not a regular file";
        return false;
      }
      if (st.st_size == 0) {
        *error = "store " + m_path + " is an empty file, not a store (move it away to start a new store)";
        return false;
      }
    }
    // CREATE is passed only when stat found nothing, so a file that vanishes in between gives an
    // error and not a fresh empty store. SQLite can set m_db even when the open fails: the message
    // is read from it, and the destructor closes it.
    if (sqlite3_open_v2(m_path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      *error = "cannot open store " + m_path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
      return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    const char *syncPragma = sync == StoreSync::kFull     ? "PRAGMA synchronous=FULL"
                             : sync == StoreSync::kNormal ? "PRAGMA synchronous=NORMAL"
                                                          : "PRAGMA synchronous=OFF";
    std::string mode;
    if (!Exec("PRAGMA journal_mode=WAL", error, &mode) || !Exec(syncPragma, error) ||
        !Exec("PRAGMA foreign_keys=OFF", error) || !Exec(kSchema, error)) {
      return false;
    }
    if (mode != "wal") {
      *error = "store " + m_path + " cannot use write-ahead logging (journal mode " + mode + ")";
      return false;
    }
    if (sqlite3_db_readonly(m_db, "main") == 1) {
      // Reads work; every write will answer 119 until the file can be written.
      SHD_SLOG_ERROR("store %s can only be read (file or folder not writable): every write will fail",
                     m_path.c_str());
    }
    // BEGIN IMMEDIATE takes the write lock at the start, so a group meets a competing writer here
    // and not halfway through its steps. INSERT OR REPLACE serves new and changed items alike, by
    // id.
    if (!Prepare("BEGIN IMMEDIATE", &m_begin, error) || !Prepare("COMMIT", &m_commit, error) ||
        !Prepare("INSERT OR REPLACE INTO items (id, parent, name, is_value, type, value, owner, rights, ord)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 &m_put, error) ||
        !Prepare("DELETE FROM items WHERE id = ?1", &m_remove, error)) {
      return false;
    }
    return true;
  }

  // Rows come in whatever order SQLite yields them. If a step fails, the rows gathered so far are
  // dropped, so the caller never takes part of a tree for the whole.
  int Load(std::vector<CStoreItem> *items) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    items->clear();
    sqlite3_stmt *select = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT id, parent, name, is_value, type, value, owner, rights, ord FROM items",
                           -1, &select, nullptr) != SQLITE_OK) {
      return kStoreError;
    }
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      CStoreItem item;
      item.id = static_cast<uint64_t>(sqlite3_column_int64(select, 0));
      item.parent = static_cast<uint64_t>(sqlite3_column_int64(select, 1));
      item.name = Blob(select, 2);
      item.isValue = sqlite3_column_int(select, 3) != 0;
      item.type = sqlite3_column_int(select, 4);
      item.value = Blob(select, 5);
      item.owner = Blob(select, 6);
      // NULL and empty rights differ: NULL means inherited, a zero-length blob means the item has
      // its own, empty text. Blob returns an empty string for both, so the column type has to
      // decide.
      item.hasRights = sqlite3_column_type(select, 7) != SQLITE_NULL;
      if (item.hasRights) item.rights = Blob(select, 7);
      item.order = static_cast<uint64_t>(sqlite3_column_int64(select, 8));
      items->push_back(std::move(item));
    }
    sqlite3_finalize(select);
    if (rc != SQLITE_DONE) {
      items->clear();
      return kStoreError;
    }
    return kOk;
  }

  int Apply(const std::vector<CStoreStep> &steps) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Run(m_begin)) {
      SHD_SLOG_LIMITED(m_commitFailures, ELogLevel::eError, "store %s: a write could not begin: %s (code %d)",
                       m_path.c_str(), sqlite3_errmsg(m_db), sqlite3_extended_errcode(m_db));
      return kStoreError;
    }
    bool ok = true;
    for (const CStoreStep &step : steps) {
      if (!ok) break;
      switch (step.kind) {
        // A kClear followed by kPut steps swaps the whole tree in one transaction; a process
        // killed before the commit leaves the old tree in place.
        case CStoreStep::kClear:
          ok = sqlite3_exec(m_db, "DELETE FROM items", nullptr, nullptr, nullptr) == SQLITE_OK;
          break;
        case CStoreStep::kRemove:
          sqlite3_bind_int64(m_remove, 1, static_cast<sqlite3_int64>(step.item.id));
          ok = sqlite3_step(m_remove) == SQLITE_DONE;
          sqlite3_reset(m_remove);
          break;
        case CStoreStep::kPut: {
          const CStoreItem &item = step.item;
          // Unsigned ids are kept as signed numbers with the same bits and cast back by Load, so
          // an id of 2^64 - 1 is stored as -1 and returns unchanged.
          sqlite3_bind_int64(m_put, 1, static_cast<sqlite3_int64>(item.id));
          sqlite3_bind_int64(m_put, 2, static_cast<sqlite3_int64>(item.parent));
          BindBlob(m_put, 3, item.name);
          sqlite3_bind_int(m_put, 4, item.isValue ? 1 : 0);
          sqlite3_bind_int(m_put, 5, item.type);
          BindBlob(m_put, 6, item.value);
          BindBlob(m_put, 7, item.owner);
          if (item.hasRights)
            BindBlob(m_put, 8, item.rights);
          else
            sqlite3_bind_null(m_put, 8);
          sqlite3_bind_int64(m_put, 9, static_cast<sqlite3_int64>(item.order));
          ok = sqlite3_step(m_put) == SQLITE_DONE;
          sqlite3_reset(m_put);
          // Drops the pointers into this step's strings, which were bound without a copy and
          // belong to the caller. The reset has to come first, as SQLite refuses new bindings on a
          // statement that is still running.
          sqlite3_clear_bindings(m_put);
          break;
        }
      }
    }
    // COMMIT writes the WAL frames and (sync full) syncs them before it returns.
    if (ok && Run(m_commit)) return kOk;
    // Logged before the rollback, which would overwrite the connection's last error. After some
    // errors SQLite has already rolled back by itself, and the autocommit test below then skips a
    // second ROLLBACK.
    SHD_SLOG_LIMITED(m_commitFailures, ELogLevel::eError, "store %s: a write could not be kept: %s (code %d)",
                     m_path.c_str(), sqlite3_errmsg(m_db), sqlite3_extended_errcode(m_db));
    // A failed COMMIT may leave the transaction open (SQLITE_FULL, SQLITE_IOERR): roll it back so
    // that nothing of this group stays.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return kStoreError;
  }

  std::string Describe() const override { return "sqlite store " + m_path; }

 private:
  static std::string Blob(sqlite3_stmt *stmt, int column) {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, and a std::string
    // must not be built from a null pointer; both become an empty string.
    const void *data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data ? std::string(static_cast<const char *>(data), static_cast<size_t>(size)) : std::string();
  }

  // An empty string still has a non-null data(), so it is bound as a zero-length blob and not as
  // NULL, which the NOT NULL columns would refuse.
  static void BindBlob(sqlite3_stmt *stmt, int index, const std::string &text) {
    // SQLITE_STATIC: the text outlives the step that reads it.
    sqlite3_bind_blob64(stmt, index, text.data(), text.size(), SQLITE_STATIC);
  }

  // Steps a prepared statement without results once, ready for its next use.
  static bool Run(sqlite3_stmt *stmt) {
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
  }

  // Runs one statement to its end; with several rows, firstColumn keeps column 0 of the last. The
  // error text is read before the statement is finalized, while it still describes the failure.
  bool Exec(const char *sql, std::string *error, std::string *firstColumn = nullptr) {
    sqlite3_stmt *stmt = nullptr;
    bool ok = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (firstColumn != nullptr) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        *firstColumn = text ? reinterpret_cast<const char *>(text) : "";
      }
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok) *error = "store " + m_path + ": " + sqlite3_errmsg(m_db);
    sqlite3_finalize(stmt);
    return ok;
  }

  bool Prepare(const char *sql, sqlite3_stmt **stmt, std::string *error) {
    if (sqlite3_prepare_v2(m_db, sql, -1, stmt, nullptr) == SQLITE_OK) return true;
    *error = "store " + m_path + ": " + sqlite3_errmsg(m_db);
    return false;
  }

  std::string m_path;
  CLogLimit m_commitFailures{"lines of failed store commits"};
  std::mutex m_mutex;  // one connection: Load and Apply take turns
  sqlite3 *m_db = nullptr;
  // Prepared once: compiling BEGIN and COMMIT anew for each group costs more than running them.
  sqlite3_stmt *m_begin = nullptr;
  sqlite3_stmt *m_commit = nullptr;
  sqlite3_stmt *m_put = nullptr;
  sqlite3_stmt *m_remove = nullptr;
};

}  // namespace

std::unique_ptr<CTreeStore> OpenSqliteStore(const std::string &path, StoreSync sync, std::string *error) {
  auto store = std::make_unique<CSqliteStore>(path);
  if (!store->Open(sync, error)) return nullptr;
  return store;
}

// Copies into a temporary file, turns that into a single-file database, counts its rows, then
// syncs and renames it. An older backup at the target stays untouched until the rename, and a
// failure after the temporary file is made deletes that file again.
bool BackupSqliteStore(const std::string &path, const std::string &target, uint64_t *items,
                       std::string *error) {
  *items = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {  // opened without CREATE below, but say why
    *error = "cannot back up store " + path + ": " + std::strerror(errno);
    return false;
  }
  sqlite3 *source = nullptr, *copy = nullptr;
  // Tests the pointers and not a result code, because a failed sqlite3_open_v2 can still leave a
  // connection that must be closed.
  auto close = [&] {
    if (copy != nullptr) sqlite3_close(copy);
    if (source != nullptr) sqlite3_close(source);
  };
  if (sqlite3_open_v2(path.c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open store " + path + ": " + (source ? sqlite3_errmsg(source) : "out of memory");
    close();
    return false;
  }
  sqlite3_busy_timeout(source, 10000);  // a checkpoint of the server holds its lock only briefly
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string temp = target + ".tmpXXXXXX";
  // The name is made beside the target because rename cannot cross file systems. mkstemp leaves an
  // empty file, which SQLite accepts as a new database.
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    *error = "cannot write in " + folder + ": " + std::strerror(errno);
    close();
    return false;
  }
  ::close(fd);
  bool ok =
      sqlite3_open_v2(temp.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
  if (ok) {
    // One step of all pages: one read transaction of the source, so one moment of the tree. A
    // server in WAL mode goes on writing meanwhile.
    sqlite3_backup *backup = sqlite3_backup_init(copy, "main", source, "main");
    ok = backup != nullptr;
    int rc = SQLITE_OK;
    // The -1 asks for all remaining pages in one step. BUSY and LOCKED are passing states, so the
    // loop sleeps 50 ms and tries again; other errors end it.
    while (ok && (rc = sqlite3_backup_step(backup, -1)) != SQLITE_DONE) {
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ok = false;
      if (ok) sqlite3_sleep(50);
    }
    // Needed after a failed copy too, since it frees the backup handle, which must be gone before
    // the connections close.
    if (backup != nullptr && sqlite3_backup_finish(backup) != SQLITE_OK) ok = false;
  }
  if (ok) {
    // The copy stands alone: no write-ahead log beside it, so one file is the whole backup.
    ok = sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The count also shows that the copy reads as a store: a source without an items table fails
    // here, when the statement is prepared.
    sqlite3_stmt *count = nullptr;
    if (ok && sqlite3_prepare_v2(copy, "SELECT count(*) FROM items", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      *items = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    else
      ok = false;
    sqlite3_finalize(count);
  }
  if (!ok) {
    *error = "cannot back up store " + path + " to " + target + ": " +
             (copy != nullptr ? sqlite3_errmsg(copy) : "out of memory") +
             (source != nullptr && sqlite3_errcode(source) != SQLITE_OK
                  ? std::string(", ") + sqlite3_errmsg(source)
                  : "");
    close();
    ::unlink(temp.c_str());
    return false;
  }
  close();
  copy = source = nullptr;
  // A new read-only descriptor is enough, since fsync flushes the file's data whichever descriptor
  // wrote it. It comes before the rename, so that the target name never stands for data still only
  // in memory.
  const int written = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  ok = written >= 0 && ::fsync(written) == 0;
  if (written >= 0) ::close(written);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Makes the rename last through a power loss. Its outcome does not change the result, because
  // the new copy is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace shd
