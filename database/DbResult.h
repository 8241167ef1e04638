#pragma once

namespace ovix {

// The outcome of every database method and of every request handler. The numeric values are part
// of the contract: handlers return them unchanged and the request frame reruns on dbBusy.
enum TDBResult : int {
  dbOK = 0,      // done, with data where data was asked for
  dbNoData = 1,  // done, nothing found
  dbBusy = 2,    // the database stayed locked; the caller may try again
  dbError = 3,   // failed; the failure has already been logged
};

}  // namespace ovix
