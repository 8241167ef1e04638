#include "DatabaseFile.h"

#include <sqlite3.h>

namespace ovix {

std::shared_ptr<TDatabaseFile> TDatabaseFile::Open(const std::string& AFileName,
                                                   int ABusyTimeout_ms) {
  sqlite3* handle = nullptr;
  if (!OpenConnection(handle, AFileName, ABusyTimeout_ms)) return nullptr;
  // A file just switched to WAL has its WAL opened by the first read. The write connection reads
  // once now, so that it owns the WAL when it closes last: the last close checkpoints the file
  // and removes the WAL, and no WAL is left beside a file that the restore replaces.
  sqlite3_exec(handle, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  return std::make_shared<TDatabaseFile>(AFileName, ABusyTimeout_ms, handle);
}

TDatabaseFile::TDatabaseFile(std::string AFileName, int ABusyTimeout_ms, sqlite3* AWriteHandle)
    : FFileName(std::move(AFileName)),
      FBusyTimeout_ms(ABusyTimeout_ms),
      FWriter(std::make_unique<TDBConnection>(AWriteHandle)) {}

TDatabaseFile::~TDatabaseFile() {
  FIdle.clear();
  FWriter.reset();
}

// ---- Leases ----

TDatabaseFile::TReadLease::TReadLease(TDatabaseFile& AFile, std::unique_ptr<TDBConnection> APooled)
    : FFile(&AFile), FPooled(std::move(APooled)), FConnection(FPooled.get()) {}

TDatabaseFile::TReadLease::TReadLease(TDatabaseFile& AFile, std::unique_lock<std::mutex> AWriteLock)
    : FFile(&AFile), FWriteLock(std::move(AWriteLock)), FConnection(AFile.FWriter.get()) {}

TDatabaseFile::TReadLease::TReadLease(TReadLease&& AOther) noexcept
    : FFile(AOther.FFile),
      FPooled(std::move(AOther.FPooled)),
      FWriteLock(std::move(AOther.FWriteLock)),
      FConnection(AOther.FConnection) {
  AOther.FConnection = nullptr;
}

TDatabaseFile::TReadLease::TReadLease(TDatabaseFile& AFile, TDBConnection& AShared)
    : FFile(&AFile), FConnection(&AShared) {}

TDatabaseFile::TReadLease::~TReadLease() {
  if (FConnection == nullptr) return;
  if (!FPooled && !FWriteLock.owns_lock()) return;  // shared: its transaction runs on
  // A transaction left open would pin the connection's snapshot for good.
  if (FConnection->InTransaction()) {
    sqlite3_exec(FConnection->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (FPooled) FFile->GiveBack(std::move(FPooled));
}

std::unique_ptr<TDBConnection> TDatabaseFile::TakeReadConnection() {
  {
    std::lock_guard lock(FPoolLock);
    if (!FIdle.empty()) {
      std::unique_ptr<TDBConnection> connection = std::move(FIdle.back());
      FIdle.pop_back();
      return connection;
    }
  }
  sqlite3* handle = nullptr;
  if (!OpenReadConnection(handle, FFileName, FBusyTimeout_ms)) return nullptr;
  ++FReadConnections;
  return std::make_unique<TDBConnection>(handle);
}

TDatabaseFile::TReadLease TDatabaseFile::Read() {
  TSharedReads* shared = TSharedReads::Current();
  if (shared != nullptr) {
    for (const TSharedReads::THeld& held : shared->FHeld)
      if (held.File.get() == this) return TReadLease(*this, *held.Connection);
  }
  std::unique_ptr<TDBConnection> connection = TakeReadConnection();
  if (!connection) return TReadLease(*this, std::unique_lock(FWriteLock));
  std::shared_ptr<TDatabaseFile> self = weak_from_this().lock();
  if (shared == nullptr || !self) return TReadLease(*this, std::move(connection));
  // A BEGIN that fails leaves each statement its own snapshot, as without sharing.
  auto transaction = std::make_unique<TReadTransaction>(*connection);
  if (connection->InTransaction()) BeginSnapshot(*connection);
  TDBConnection& held = *connection;
  shared->FHeld.push_back({std::move(self), std::move(connection), std::move(transaction)});
  return TReadLease(*this, held);
}

void TDatabaseFile::GiveBack(std::unique_ptr<TDBConnection> AConnection) {
  std::lock_guard lock(FPoolLock);
  FIdle.push_back(std::move(AConnection));
}

TDatabaseFile::TWriteLease TDatabaseFile::Write() {
  return TWriteLease(*this, std::unique_lock(FWriteLock));
}

TDatabaseFile::TWriteLease::~TWriteLease() { FFile.FChangeEpoch.fetch_add(1); }

// ---- Freshness ----

void TDatabaseFile::BeginSnapshot(TDBConnection& AConnection) {
  // The check begins the snapshot, so that it is its first step (FileCache.h). It does not wait
  // for a busy file: the query's own step waits, and logs, as it would without the cache.
  sqlite3_busy_timeout(AConnection.Handle(), 0);
  TFreshness freshness;
  TDBResult result = dbError;
  bool fresh = false;
  {
    TSQLStatement version = AConnection.GetQuietStatement("PRAGMA data_version");
    fresh = ReadFreshness(AConnection, version, freshness, result);
  }
  sqlite3_busy_timeout(AConnection.Handle(), FBusyTimeout_ms);
  // A snapshot without a tag is still this transaction's: a later check inside it could not tell
  // what it lacks, so its queries answer with their statements.
  if (fresh)
    AConnection.BeginSnapshot(freshness, FKeepsResults && freshness.Usable ? &FResults : nullptr);
}

bool TDatabaseFile::CheckFreshness(TDBConnection& AConnection, std::string_view AName,
                                   TFreshness& AFreshness, TDBResult& AResult) {
  if (const TFreshness* snapshot = AConnection.SnapshotFreshness()) {
    AFreshness = *snapshot;
    AResult = dbOK;
    return true;
  }
  TSQLStatement version = AConnection.GetCachedStatement(AName, "PRAGMA data_version");
  return ReadFreshness(AConnection, version, AFreshness, AResult);
}

bool TDatabaseFile::ReadFreshness(TDBConnection& AConnection, TSQLStatement& AVersion,
                                  TFreshness& AFreshness, TDBResult& AResult) {
  // Read before the snapshot begins (the step below begins it): see FileCache.h.
  const std::uint64_t before = FChangeEpoch.load();
  if (!AVersion.IsValid()) {
    AResult = AVersion.Result();
    return false;
  }
  if (!AVersion.StepRow()) {
    AResult = AVersion.Result() == dbNoData ? dbError : AVersion.Result();
    return false;
  }
  const std::int64_t seen = AVersion.ColumnInt64(0);
  AFreshness = TFreshness();
  if (seen == AConnection.SeenDataVersion()) {
    AFreshness.Tag = before;
    AFreshness.Usable = FChangeEpoch.load() == before;
  } else {
    AConnection.SetSeenDataVersion(seen);
    AFreshness.Tag = before + 1;
    AFreshness.Usable = FChangeEpoch.fetch_add(1) == before;
  }
  AResult = dbOK;
  return true;
}

// ---- Shared reads ----

namespace {
thread_local TSharedReads* CurrentSharedReads = nullptr;
}

TSharedReads* TSharedReads::Current() { return CurrentSharedReads; }

const std::shared_ptr<TDatabaseFile>* TSharedReads::Recall(const void* AKey) {
  if (CurrentSharedReads == nullptr) return nullptr;
  for (const TRemembered& remembered : CurrentSharedReads->FRemembered)
    if (remembered.Key == AKey) return &remembered.File;
  return nullptr;
}

bool TSharedReads::Remember(const void* AKey, const std::shared_ptr<TDatabaseFile>& AFile) {
  if (CurrentSharedReads == nullptr) return false;
  CurrentSharedReads->FRemembered.push_back({AKey, AFile});
  return true;
}

TSharedReads::TSharedReads() {
  if (CurrentSharedReads != nullptr) return;
  CurrentSharedReads = this;
  FOwner = true;
}

TSharedReads::~TSharedReads() {
  if (!FOwner) return;
  CurrentSharedReads = nullptr;
  for (THeld& held : FHeld) {
    held.Connection->EndSnapshot();
    held.Transaction.reset();
    if (held.Connection->InTransaction())
      sqlite3_exec(held.Connection->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    held.File->GiveBack(std::move(held.Connection));
    held.File.reset();  // the last owner of a file closed meanwhile closes it now
  }
}

}  // namespace ovix
