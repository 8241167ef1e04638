#pragma once

// The audit event of one request, made from what the request entry pipeline saw and answered:
// who (the token's user or the name a login tried), from where, which route and record, with
// which outcome, how many body bytes and how long it took. Passwords and tokens are never read
// here: the user comes from the caller, and the records only from the identifier members of the
// parameters, the JSON body and the JSON answer.
//
// Records, each kind in the order first seen: PatientIDx, PatientID, TreatmentName, EmbryoID and
// Barcode as the parameters (names without regard to case) and the JSON body (keys as written)
// named them, then as the answer returned them (the same keys, the entries of TreatmentList and
// of EmbryoIDList / EmbryoIdList); the SlideID of every embryo ID among them.

#include <optional>
#include <string>

#include "AuditEvents.h"
#include "HttpMessage.h"

namespace ovix {

// "address:port", an IPv6 address in brackets; nullopt when the address is not known.
std::optional<std::string> ClientText(const std::string& AAddress, unsigned short APort);

void AddRequestRecords(const THTTPRequestInfo& ARequest, TAuditRecords& ARecords);
// Only JSON answers are read; images and archives name no records of their own.
void AddAnswerRecords(const THTTPResponseInfo& AResponse, TAuditRecords& ARecords);
void AddSlidesOfEmbryos(TAuditRecords& ARecords);

// AUser "" is no user. AMilliseconds: from the entry of the request to its answer.
TAuditEvent MakeAuditEvent(const THTTPRequestInfo& ARequest, const THTTPResponseInfo& AResponse,
                           const std::string& AUser, double AMilliseconds);

}  // namespace ovix
