#pragma once

// TDatabaseFile is one database file of the installation as the server holds it open: one write
// connection and a pool of read connections, and the server's own caches derived from the file.
//
//   write connection  read-write, opened with the file (WAL journaling, busy time-out) and kept;
//                     every write goes through it, one writer at a time (Write()).
//   read connections  read-only, opened when no idle one is left and kept until the file is
//                     closed; each serves one reader at a time (Read()), so readers of the file
//                     run in parallel and SQLite never writes to the file through them. Should
//                     one fail to open (the file removed while open, no file handles left), the
//                     reader is served on the write connection instead.
//
// Thread safety: Read() and Write() may be called from any thread. A read lease or a write
// lease is used by the thread that holds it and must end before the file is destroyed (leases
// live on the stack of one query; the owner keeps the file alive with a shared_ptr meanwhile).
// The only locks are the pool's (never held during a SQLite call) and the write lock, which a
// writer holds while SQLite waits out a busy file: it delays the writers of this file alone. A
// thread holding a write lease must not ask for a read lease of the same file.
//
// Closing (the destructor) closes the read connections first and the write connection last, so
// that the last close may checkpoint the file and remove its WAL as before.
//
// Shared reads: while a TSharedReads lives on a thread, every read lease of that thread on one
// file is the same pooled connection inside one read transaction, begun at the first read of the
// file and ended with the TSharedReads. The reads of one request then see one snapshot of each
// file, and pay for one transaction instead of one per statement. Only reading requests use it: a
// write on the same thread would not be seen by its later reads.
//
// The shared transaction checks the file's freshness as its first step, and that check serves
// every query of the transaction that asks (a check made later inside the snapshot could not
// tell what the snapshot lacks). On a file that keeps results (KeepResults), the SELECT
// statements run inside it also answer from the file's result cache where they can
// (ResultCache.h). A file whose first check finds it busy is read as without sharing the check.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "FileCache.h"
#include "ImageIndex.h"
#include "ResultCache.h"
#include "TreatmentSlides.h"

namespace ovix {

class TSharedReads;

class TDatabaseFile : public std::enable_shared_from_this<TDatabaseFile> {
 public:
  // Opens the file's write connection (OpenConnection: logged on failure); null when that fails.
  static std::shared_ptr<TDatabaseFile> Open(const std::string& AFileName, int ABusyTimeout_ms);
  TDatabaseFile(std::string AFileName, int ABusyTimeout_ms, sqlite3* AWriteHandle);
  ~TDatabaseFile();
  TDatabaseFile(const TDatabaseFile&) = delete;
  TDatabaseFile& operator=(const TDatabaseFile&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Lets the shared reads of the file answer from its result cache (see above). Called once,
  // before the file is used by more than one thread.
  void KeepResults() { FKeepsResults = true; }

  // A read connection for one query; an open read transaction ends with the lease.
  class TReadLease {
   public:
    TReadLease(TReadLease&& AOther) noexcept;
    TReadLease& operator=(TReadLease&&) = delete;
    ~TReadLease();
    TDBConnection& Connection() const { return *FConnection; }

   private:
    friend class TDatabaseFile;
    TReadLease(TDatabaseFile& AFile, std::unique_ptr<TDBConnection> APooled);
    TReadLease(TDatabaseFile& AFile, std::unique_lock<std::mutex> AWriteLock);
    TReadLease(TDatabaseFile& AFile, TDBConnection& AShared);  // a TSharedReads owns it
    TDatabaseFile* FFile;
    std::unique_ptr<TDBConnection> FPooled;  // null when served on the write connection
    std::unique_lock<std::mutex> FWriteLock;
    TDBConnection* FConnection;
  };

  // The write connection, for one writing query; other writers of the file wait. As it ends,
  // the file counts as changed: the write connection does not see its own commits in its data
  // version, so the caches learn of them here.
  class TWriteLease {
   public:
    ~TWriteLease();
    TDBConnection& Connection() const { return *FConnection; }

   private:
    friend class TDatabaseFile;
    TWriteLease(TDatabaseFile& AFile, std::unique_lock<std::mutex> ALock)
        : FFile(AFile), FLock(std::move(ALock)), FConnection(AFile.FWriter.get()) {}
    TDatabaseFile& FFile;
    std::unique_lock<std::mutex> FLock;
    TDBConnection* FConnection;
  };

  [[nodiscard]] TReadLease Read();
  [[nodiscard]] TWriteLease Write();

  // Inside a read transaction of AConnection: notes whether another connection committed to the
  // file since AConnection last looked (FileCache.h) and fills AFreshness. This is the first
  // step of the query that asks (AName is the query's statement name): a failure is logged and
  // reported in AResult as that step's would be. Inside a checked snapshot, it is the snapshot's.
  [[nodiscard]] bool CheckFreshness(TDBConnection& AConnection, std::string_view AName,
                                    TFreshness& AFreshness, TDBResult& AResult);

  // The caches of the file (each used only on the files it belongs to).
  TImageIndex& Images() { return FImages; }
  TTreatmentSlides& TreatmentSlides() { return FTreatmentSlides; }

  // Read connections opened so far (tests).
  int ReadConnectionsOpened() const { return FReadConnections.load(); }

 private:
  friend class TSharedReads;
  std::unique_ptr<TDBConnection> TakeReadConnection();  // null when none can be opened
  void BeginSnapshot(TDBConnection& AConnection);
  bool ReadFreshness(TDBConnection& AConnection, TSQLStatement& AVersion, TFreshness& AFreshness,
                     TDBResult& AResult);
  void GiveBack(std::unique_ptr<TDBConnection> AConnection);

  const std::string FFileName;
  const int FBusyTimeout_ms;
  std::mutex FWriteLock;
  std::unique_ptr<TDBConnection> FWriter;
  std::mutex FPoolLock;
  std::vector<std::unique_ptr<TDBConnection>> FIdle;
  std::atomic<int> FReadConnections{0};
  std::atomic<std::uint64_t> FChangeEpoch{0};
  TImageIndex FImages;
  TTreatmentSlides FTreatmentSlides;
  bool FKeepsResults = false;
  TResultCache FResults;
};

// See "Shared reads" above. Not nested: an inner one on the same thread does nothing.
class TSharedReads {
 public:
  TSharedReads();
  ~TSharedReads();
  TSharedReads(const TSharedReads&) = delete;
  TSharedReads& operator=(const TSharedReads&) = delete;

  // The reading request's own copy of a file that its owner hands out under a lock: the first
  // look-up of a request copies it (AKey names the owner's pointer), the later ones borrow it
  // without the owner's lock or a change to the file's count of owners, which every thread
  // would otherwise contend for at every query. The copy keeps the file open until the request
  // ends, as a query's own copy would. Null (no request reads on this thread) when there is none;
  // the file remembered may itself be null.
  static const std::shared_ptr<TDatabaseFile>* Recall(const void* AKey);
  // Remembers AFile for AKey when a request reads on this thread; false when none does.
  static bool Remember(const void* AKey, const std::shared_ptr<TDatabaseFile>& AFile);

 private:
  friend class TDatabaseFile;
  struct THeld {
    std::shared_ptr<TDatabaseFile> File;  // kept open until the connection is given back
    std::unique_ptr<TDBConnection> Connection;
    std::unique_ptr<TReadTransaction> Transaction;
  };
  struct TRemembered {
    const void* Key;
    std::shared_ptr<TDatabaseFile> File;
  };
  static TSharedReads* Current();
  // Destroyed after FHeld is given back: a file closed meanwhile closes once its connections are.
  std::vector<TRemembered> FRemembered;
  std::vector<THeld> FHeld;
  bool FOwner = false;
};

}  // namespace ovix
