// The inner steps of the TLS set-up that deserve tests of their own: the expiry comparison and the reading
// of one subject entry, whose failures the callers word differently.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <string>

namespace qxagent {

// Whether `time` lies after `now`. UTCTime and GeneralizedTime (dates from 2050 on) both count; a null or
// unreadable time does not lie after anything.
bool IsTimeAfter(const ASN1_TIME* time, std::time_t now);

enum class SubjectEntryStatus {
  kFound,
  // The subject has no entry of the field.
  kMissing,
  // The entry's index was found but the entry could not be taken.
  kNoEntry,
  // The entry holds no data.
  kNoData,
  // The data is not text: no bytes, or a zero byte within its length.
  kMalformed,
};

struct SubjectEntry {
  SubjectEntryStatus status = SubjectEntryStatus::kMissing;
  // The entry's bytes as stored, when found.
  std::string text;
};

// The first subject entry of `field` (a NID); later entries of the same field are not looked at.
SubjectEntry ReadFirstSubjectEntry(const X509* certificate, int field);

}  // namespace qxagent
