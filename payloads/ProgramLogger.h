#pragma once

// The program's log macros: wxLogError, wxLogWarning, wxLogMessage, wxLogInfo
// and the rest keep their names and their use, but test the level and make
// the record through ThreadLogRelay, which needs none of the logging
// library's per-thread state (the library would keep that state for every
// thread that ever logged; see ThreadLogRelay.h). Every source of the program
// sees this header (the build includes it with the precompiled header, or
// on its own without one) after the library's <wx/log.h>.

#include <wx/log.h>
#include <wx/string.h>
#include <wx/time.h>

#include <cstdarg>

#include "payloads/ThreadLogRelay.h"

// The object each log macro makes for one call, in place of the library's
// wxLogger: the record's level, place and component; the call formats the
// text, stamps the time and hands the record on.
class ProgramLogger
{
public:
    ProgramLogger(wxLogLevel level, const char* file, int line, const char* func, const char* component)
        : level_(level), info_(file, line, func, component)
    {
    }

    template <typename... Args>
    void Log(const wxFormatString& format, Args... args)
    {
        emit(level_, wxString::Format(format, args...));
    }

    // The wxVLogXXX macros test no level: this does, as the library's does
    // (a fatal error is always logged).
    void LogV(const wxString& format, va_list argptr)
    {
        if (level_ == wxLOG_FatalError ||
            ThreadLogRelay::levelEnabled(level_, wxASCII_STR(info_.component ? info_.component : "")))
            emit(level_, wxString::FormatV(format, argptr));
    }

    template <typename... Args>
    void LogAtLevel(wxLogLevel level, const wxFormatString& format, Args... args)
    {
        emit(level, wxString::Format(format, args...));
    }

    // wxLogSysError: the error number travels with the record.
    ProgramLogger& MaybeStore(const char* key, wxUIntPtr value = 0)
    {
        info_.StoreValue(key, value);
        return *this;
    }

private:
    void emit(wxLogLevel level, const wxString& message)
    {
        info_.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
        info_.timestamp = static_cast<time_t>(info_.timestampMS / 1000);
#endif
        ThreadLogRelay::log(level, message, info_);
    }

    const wxLogLevel level_;
    wxLogRecordInfo info_;
};

#undef wxLOG_IS_ENABLED
#define wxLOG_IS_ENABLED(level) ThreadLogRelay::levelEnabled(wxLOG_##level, wxASCII_STR(wxLOG_COMPONENT))

#undef wxMAKE_LOGGER
#define wxMAKE_LOGGER(level) ProgramLogger(wxLOG_##level, __FILE__, __LINE__, __WXFUNCTION__, wxLOG_COMPONENT)
