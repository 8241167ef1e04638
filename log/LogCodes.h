#pragma once

// The codes of the general log and of the audit log. A code names the subject of a line; the
// level word before it (ERROR, WARNING, INFO, DEBUG, VERBOSE) says how serious it is. The numbers
// are what operators and their tools read in the files: a code keeps its number for good, and a
// new subject gets a new number.
//
// Both enums convert to the int that TLog and TAuditLog write, so a line reads
//     Log().LogError(lcLoginRefused, AResponse.ResponseText);

namespace ovix {

// General log (TGeneralLog).
enum TLogCode : int {
  lcCertificateFile = 100,      // a certificate, key or intermediate file missing, or not reloaded
  lcDatabaseError = 101,        // a database call failed (SQLite error, file missing or unopenable)
  lcDatabaseUnavailable = 102,  // the database files exist but could not be opened at start
  lcConnectionFailure = 110,    // a client connection ended by an error, with its message
  lcRequestFailed = 120,        // a request answered 400, 404, 409 or 500; detail lines follow
  lcLoginRefused = 130,         // a refused login, with the status text sent to the client
  lcTokenRefused = 140,         // a refused token or rate check, with the status text sent
  lcTrailRepaired = 150,        // a log or audit file that ended inside a line, cut back
  lcDatabaseBusyRetry = 201,    // the database was busy; the request is run again at once
  lcDatabaseBusy = 202,         // the database stayed busy through every attempt; answered 503
  lcDatabaseWarning = 203,      // no file for a slide; a file not closed, or not restored
  lcLifeCycle = 300,            // launch, start, stop, database found or idle, new client, restore,
                                // certificate reloaded
  lcRequest = 400,              // each request (path and user agent); a close by the client
  lcTraffic = 500,              // traffic of client connections, secrets masked (verbose)
};

// Audit log (TAuditLog): which data a request handed out or received.
enum TAuditCode : int {
  acPatients = 601,           // patients read or posted
  acTreatments = 602,         // treatments read or posted
  acFatesAndOutcomes = 603,   // an embryo's fate read, an outcome posted
  acEmbryos = 604,            // embryo identifiers, details and data
  acImages = 605,             // pictures, archives, picture times and runs
  acAnnotations = 606,        // annotations
  acEvaluations = 607,        // saved evaluations and AI scores
  acBarcodes = 608,           // barcode information
  acSystemInfo = 609,         // system information
  acTransfers = 610,          // transfer dates and transfer information
  acFertilizationTime = 611,  // fertilization times
};

}  // namespace ovix
