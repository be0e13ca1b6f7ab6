#pragma once

#include <wx/object.h>
#include <wx/string.h>

// Base of the payloads that also write themselves as one XML element named
// after the class (attribute eventId first, then one attribute per field)
// and read themselves back from one.
class SerializablePayload : public wxObject
{
public:
    // The payload as one empty XML element followed by a line feed.
    virtual wxString toXml(int eventId) const = 0;
    // Reads every field from the first element of `xml`; false (fields
    // unchanged) when the text is not well-formed XML.
    virtual bool fromXml(const wxString& xml) = 0;
};
