// Precompiled header: the heavy library headers that almost every
// translation unit of the program includes, and the program's log macros
// (payloads/ProgramLogger.h, which every source must see; a build without
// the precompiled header includes it on its own).
#pragma once

#include <wx/wxprec.h>
#include <wx/any.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "payloads/ProgramLogger.h"
