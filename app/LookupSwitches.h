#pragma once

#include <wx/string.h>

#include <functional>
#include <initializer_list>

class Application;

// The switches of the server lookups: auto-find (the two multicast DNS
// lookups "Bonjour" and "Bonjour SSL"), the reverse listener ("Reverse") and
// the TLS reverse listener ("SSLReverse"). Each switch is a setting that the
// connection manager reads at the next start; flipping it also starts or
// stops the lookups at once (LookupStateControl).
class LookupSwitches
{
public:
    // The default of /General/AutoFind: on unless the program was started
    // with auto-find off.
    using AutoFindDefault = std::function<bool()>;

    LookupSwitches(Application& app, AutoFindDefault autoFindDefault);

    // Bus handlers (main thread). A flip writes the opposite of the stored
    // value and stops the lookups when the value was on, else starts them.
    void handleToggleAutoFind();
    void handleToggleReverseLookup();
    void handleToggleSSLReverseLookup();
    // Writes auto-find off and stops both multicast lookups, whatever the
    // value was.
    void handleAutoFindOff();

private:
    void flip(const wxString& key, bool defaultValue, std::initializer_list<const char*> lookupNames);
    static void postControl(std::initializer_list<const char*> lookupNames, int action);

    Application& app_;
    AutoFindDefault autoFindDefault_;
};
