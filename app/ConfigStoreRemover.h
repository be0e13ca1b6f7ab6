#pragma once

#include "app/ConfigRemover.h"
#include "app/ConfigStore.h"

// Entry and group removal over the application's configuration store (under
// its lock; the store flushes every removal at once).
class ConfigStoreRemover : public ConfigRemover
{
public:
    explicit ConfigStoreRemover(ConfigStore& store) : store_(store) {}

    bool deleteEntry(const wxString& key, bool) override { return store_.deleteEntry(key); }
    bool deleteGroup(const wxString& group, bool) override { return store_.deleteGroup(group); }

private:
    ConfigStore& store_;
};
