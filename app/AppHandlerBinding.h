/*
 * Ties application methods to bus events through entries that serve for both binding and
 * unbinding. The single-entry functions hand id, method and object to the bus; the table functions
 * send each entry of an array through them.
 */
#pragma once

#include <cstddef>

#include "app/LocalApplication.h"
#include "payloads/Bus.h"

// One entry of the application's table of bus handlers.
struct AppHandlerBinding
{
    EventId id;
    void (LocalApplication::*handler)(wxThreadEvent&);
};

inline void bindAppHandler(LocalApplication* application, const AppHandlerBinding& binding)
{
    bus::bind(binding.id, binding.handler, application);
}

inline void unbindAppHandler(LocalApplication* application, const AppHandlerBinding& binding)
{
    bus::unbind(binding.id, binding.handler, application);
}

// Binds or unbinds a whole table, in its order.
template <size_t N>
void bindAppHandlers(LocalApplication* application, const AppHandlerBinding (&table)[N])
{
    for (const AppHandlerBinding& binding : table)
        bindAppHandler(application, binding);
}

// Runs front to back as well, not in reverse. N is deduced from the array, so a mere pointer to a
// table does not compile.
template <size_t N>
void unbindAppHandlers(LocalApplication* application, const AppHandlerBinding (&table)[N])
{
    for (const AppHandlerBinding& binding : table)
        unbindAppHandler(application, binding);
}
