#pragma once

// The words the server and the demo client exchange: routes, the token header, query
// parameters, JSON keys, content types and the audit line label. Both programs take them from
// here so that each is written once. The constants are char arrays so that they compare with,
// concatenate to and index JSON objects like any other text.

#include <array>
#include <string_view>

namespace ovix {

namespace ApiRoute {
inline constexpr char Login[] = "/LOGIN";
inline constexpr char PostPatient[] = "/POST/PATIENT";
inline constexpr char GetPatient[] = "/GET/PATIENT";
inline constexpr char GetPatients[] = "/GET/PATIENTS";
inline constexpr char GetOngoingPatients[] = "/GET/ONGOINGPATIENTS";
inline constexpr char PostTreatment[] = "/POST/TREATMENT";
inline constexpr char GetTreatment[] = "/GET/TREATMENT";
inline constexpr char GetEmbryoID[] = "/GET/EMBRYOID";
inline constexpr char GetFertilizationTime[] = "/GET/FERTILIZATIONTIME";
inline constexpr char GetImage[] = "/GET/IMAGE";
inline constexpr char GetLastImage[] = "/GET/LASTIMAGE";
inline constexpr char GetAllImages[] = "/GET/ALLIMAGES";
inline constexpr char GetImageTime[] = "/GET/IMAGETIME";
inline constexpr char GetImageRuns[] = "/GET/IMAGERUNS";
inline constexpr char GetAnnotation[] = "/GET/ANNOTATION";
inline constexpr char GetEvaluation[] = "/GET/EVALUATION";
inline constexpr char GetEmbryoFate[] = "/GET/EMBRYOFATE";
inline constexpr char GetEmbryoDetails[] = "/GET/EMBRYODETAILS";
inline constexpr char GetEmbryoData[] = "/GET/EMBRYODATA";
inline constexpr char GetOxaScore[] = "/GET/OXASCORE";
inline constexpr char PostOutcome[] = "/POST/OUTCOME";
inline constexpr char GetBarcodeInfo[] = "/GET/BARCODEINFO";
inline constexpr char GetSystemInfo[] = "/GET/SYSTEMINFO";
inline constexpr char GetTransfers[] = "/GET/TRANSFERS";
inline constexpr char GetTransferInfo[] = "/GET/TRANSFERINFO";
// For load balancers and monitors: answered without a token, outside the rate limit and the
// audit, so it is not one of the routes of RouteList.
inline constexpr char Health[] = "/HEALTH";
}  // namespace ApiRoute

// Every route in its fixed order; the request dispatch knows all after "/LOGIN".
inline constexpr std::array<std::string_view, 25> RouteList = {
    ApiRoute::Login,          ApiRoute::PostPatient,        ApiRoute::GetPatient,
    ApiRoute::GetPatients,    ApiRoute::GetOngoingPatients, ApiRoute::PostTreatment,
    ApiRoute::GetTreatment,   ApiRoute::GetEmbryoID,        ApiRoute::GetFertilizationTime,
    ApiRoute::GetImage,       ApiRoute::GetLastImage,       ApiRoute::GetAllImages,
    ApiRoute::GetImageTime,   ApiRoute::GetImageRuns,       ApiRoute::GetAnnotation,
    ApiRoute::GetEvaluation,  ApiRoute::GetEmbryoFate,      ApiRoute::GetEmbryoDetails,
    ApiRoute::GetEmbryoData,  ApiRoute::GetOxaScore,        ApiRoute::PostOutcome,
    ApiRoute::GetBarcodeInfo, ApiRoute::GetSystemInfo,      ApiRoute::GetTransfers,
    ApiRoute::GetTransferInfo};

// Query parameter names as clients send them; the server matches them without regard to case.
namespace ApiParam {
inline constexpr char UserName[] = "username";
inline constexpr char Password[] = "password";
inline constexpr char PatientID[] = "patientID";
inline constexpr char PatientIDx[] = "patientIDx";
inline constexpr char TreatmentName[] = "treatmentName";
inline constexpr char EmbryoID[] = "embryoID";
inline constexpr char AnnotationName[] = "annotationName";
inline constexpr char Barcode[] = "barcode";
inline constexpr char TransferDate[] = "transferDate";
inline constexpr char ImageRun[] = "imageRun";
inline constexpr char ImageTime[] = "imageTime";
inline constexpr char MaxDiff[] = "maxDiff";
inline constexpr char FocalPlane[] = "focalPlane";
inline constexpr char ImageOverlay[] = "imageOverlay";
}  // namespace ApiParam

// JSON keys (matched exactly, with case) and, first, the token header name.
namespace ApiKey {
inline constexpr char APIToken[] = "API-token";  // request header, not a JSON key
inline constexpr char Token[] = "Token";
inline constexpr char Patients[] = "Patients";
inline constexpr char PatientIDx[] = "PatientIDx";
inline constexpr char PatientID[] = "PatientID";
inline constexpr char FirstName[] = "FirstName";
inline constexpr char LastName[] = "LastName";
inline constexpr char DateOfBirth[] = "DateOfBirth";
inline constexpr char TreatmentIDx[] = "TreatmentIDx";
inline constexpr char TreatmentName[] = "TreatmentName";
inline constexpr char StartDate[] = "StartDate";
inline constexpr char EmbryoID[] = "EmbryoID";
inline constexpr char HCGTest[] = "HCGTest";
inline constexpr char GestationalSacs[] = "GestationalSacs";
inline constexpr char FetalHeartBeat[] = "FetalHeartBeat";
inline constexpr char LiveBornBabies[] = "LiveBornBabies";
inline constexpr char Abortion[] = "Abortion";
inline constexpr char TransferDate[] = "TransferDate";
inline constexpr char TreatmentList[] = "TreatmentList";
inline constexpr char EmbryoIDList[] = "EmbryoIDList";
inline constexpr char TransferList[] = "TransferList";
inline constexpr char EmbryoDetails[] = "EmbryoDetails";
inline constexpr char InstrumentNumber[] = "InstrumentNumber";
inline constexpr char Position[] = "Position";
inline constexpr char WellNumber[] = "WellNumber";
inline constexpr char FertilizationTime[] = "FertilizationTime";
inline constexpr char FertilizationMethod[] = "FertilizationMethod";
inline constexpr char EmbryoFate[] = "EmbryoFate";
inline constexpr char Description[] = "Description";
inline constexpr char EmbryoDescriptionID[] = "EmbryoDescriptionID";
inline constexpr char ImageRuns[] = "ImageRuns";
inline constexpr char ImageTime[] = "ImageTime";
inline constexpr char ImageRun[] = "ImageRun";  // only named in a message, never a member
inline constexpr char AnnotationList[] = "AnnotationList";
inline constexpr char Name[] = "Name";
inline constexpr char Time[] = "Time";
inline constexpr char Run[] = "Run";
inline constexpr char Value[] = "Value";
inline constexpr char Timestamp[] = "Timestamp";
// The evaluation object inside an embryo data entry, and the evaluation text inside that object.
inline constexpr char Evaluation[] = "Evaluation";
inline constexpr char Model[] = "Model";
inline constexpr char User[] = "User";
inline constexpr char EvaluationDate[] = "EvaluationDate";
inline constexpr char Scores[] = "Scores";
inline constexpr char Viability[] = "Viability";
inline constexpr char Version[] = "Version";
inline constexpr char EmbryoDataList[] = "EmbryoDataList";
inline constexpr char GuidedAnnotationStatus[] = "GuidedAnnotationStatus";
inline constexpr char DatabaseVersion[] = "DatabaseVersion";
inline constexpr char InstrumentType[] = "InstrumentType";
inline constexpr char InstrumentVersion[] = "InstrumentVersion";
inline constexpr char InstrumentList[] = "InstrumentList";
inline constexpr char EmbryosFromOtherSources[] = "EmbryosFromOtherSources";
inline constexpr char TransferComment[] = "TransferComment";
inline constexpr char StimulationMedicationProtocol[] = "StimulationMedicationProtocol";
inline constexpr char StimulationComment[] = "StimulationComment";
inline constexpr char TransferMedia[] = "TransferMedia";
inline constexpr char TransferMediaComment[] = "TransferMediaComment";
inline constexpr char Miscarriage[] = "Miscarriage";
inline constexpr char OutcomeComment[] = "OutcomeComment";
// Not the same key as EmbryoIDList: the transfer information object spells it this way.
inline constexpr char EmbryoIdList[] = "EmbryoIdList";
}  // namespace ApiKey

// The key list in its fixed order; "Evaluation" stands in it twice and is one key on the wire.
inline constexpr std::array<std::string_view, 62> KeyList = {ApiKey::APIToken,
                                                             ApiKey::Token,
                                                             ApiKey::Patients,
                                                             ApiKey::PatientIDx,
                                                             ApiKey::PatientID,
                                                             ApiKey::FirstName,
                                                             ApiKey::LastName,
                                                             ApiKey::DateOfBirth,
                                                             ApiKey::TreatmentIDx,
                                                             ApiKey::TreatmentName,
                                                             ApiKey::StartDate,
                                                             ApiKey::EmbryoID,
                                                             ApiKey::HCGTest,
                                                             ApiKey::GestationalSacs,
                                                             ApiKey::FetalHeartBeat,
                                                             ApiKey::LiveBornBabies,
                                                             ApiKey::Abortion,
                                                             ApiKey::TransferDate,
                                                             ApiKey::TreatmentList,
                                                             ApiKey::EmbryoIDList,
                                                             ApiKey::TransferList,
                                                             ApiKey::EmbryoDetails,
                                                             ApiKey::InstrumentNumber,
                                                             ApiKey::Position,
                                                             ApiKey::WellNumber,
                                                             ApiKey::FertilizationTime,
                                                             ApiKey::FertilizationMethod,
                                                             ApiKey::EmbryoFate,
                                                             ApiKey::Description,
                                                             ApiKey::EmbryoDescriptionID,
                                                             ApiKey::ImageRuns,
                                                             ApiKey::ImageTime,
                                                             ApiKey::ImageRun,
                                                             ApiKey::AnnotationList,
                                                             ApiKey::Name,
                                                             ApiKey::Time,
                                                             ApiKey::Run,
                                                             ApiKey::Value,
                                                             ApiKey::Timestamp,
                                                             ApiKey::Evaluation,
                                                             ApiKey::Model,
                                                             ApiKey::User,
                                                             ApiKey::Evaluation,
                                                             ApiKey::EvaluationDate,
                                                             ApiKey::Scores,
                                                             ApiKey::Viability,
                                                             ApiKey::Version,
                                                             ApiKey::EmbryoDataList,
                                                             ApiKey::GuidedAnnotationStatus,
                                                             ApiKey::DatabaseVersion,
                                                             ApiKey::InstrumentType,
                                                             ApiKey::InstrumentVersion,
                                                             ApiKey::InstrumentList,
                                                             ApiKey::EmbryosFromOtherSources,
                                                             ApiKey::TransferComment,
                                                             ApiKey::StimulationMedicationProtocol,
                                                             ApiKey::StimulationComment,
                                                             ApiKey::TransferMedia,
                                                             ApiKey::TransferMediaComment,
                                                             ApiKey::Miscarriage,
                                                             ApiKey::OutcomeComment,
                                                             ApiKey::EmbryoIdList};

namespace ApiContent {
inline constexpr char JSON[] = "application/json";
inline constexpr char CharSetUTF8[] = "utf-8";
inline constexpr char JPEG[] = "image/jpeg";
inline constexpr char Zip[] = "images/zip";  // written so, with the plural, as clients expect
inline constexpr char KeepAlive[] = "keep-alive";
// The error body (RFC 9457) of clients that name it in their Accept header.
inline constexpr char ProblemJSON[] = "application/problem+json";
}  // namespace ApiContent

// The one member of the answer of ApiRoute::Health and its two values.
namespace ApiHealth {
inline constexpr char Status[] = "Status";
inline constexpr char Ready[] = "Ready";  // the database set is open: 200
inline constexpr char Idle[] = "Idle";    // waiting for the database files: 503
// AuditRequired, and an audit trail cannot be written: 503
inline constexpr char AuditUnavailable[] = "AuditUnavailable";
}  // namespace ApiHealth

// The level label of audit log lines.
inline constexpr char AuditLabel[] = "AUDIT";

}  // namespace ovix
