// Stand-ins until the payload XML forms and the translation table are on
// this branch: only what the records tests link against.
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"

wxString translate(const wxString& key) { return key; }
wxString QualifiedAddressPayload::toXml(int) const { return ""; }
bool QualifiedAddressPayload::fromXml(const wxString&) { return false; }
wxString AddressConnIdStringPayload::toXml(int) const { return ""; }
bool AddressConnIdStringPayload::fromXml(const wxString&) { return false; }
wxString StringPayload::toXml(int) const { return ""; }
bool StringPayload::fromXml(const wxString&) { return false; }
wxString ToggleAutoUsePayload::toXml(int) const { return ""; }
bool ToggleAutoUsePayload::fromXml(const wxString&) { return false; }
