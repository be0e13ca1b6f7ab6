#pragma once

#include <wx/string.h>

// Removal of configuration entries, which the Application interface does not
// offer: the application implements it over its store, under the
// configuration lock.
class ConfigRemover
{
public:
    virtual ~ConfigRemover() = default;
    // Deletes one entry, and its group when that becomes empty; flushes the
    // file when `flush` is set. False when the entry did not exist.
    virtual bool deleteEntry(const wxString& key, bool flush) = 0;
    // Deletes a whole group ("AutoShare") with its entries; flushes the file
    // when `flush` is set. False when the group did not exist.
    virtual bool deleteGroup(const wxString& group, bool flush) = 0;
};
