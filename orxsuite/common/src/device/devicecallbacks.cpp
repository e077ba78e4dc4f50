/*
 * Registers the registry's answer callback types with the meta-type system once, at library load,
 * so queued invocations can carry them.
 */
#include "device/devicecallbacks.h"

namespace {

const struct CallbackTypeRegistration
{
    CallbackTypeRegistration()
    {
        qRegisterMetaType<collectCallback>("collectCallback");
        qRegisterMetaType<deviceCallback>("deviceCallback");
        qRegisterMetaType<deviceCountCallback>("deviceCountCallback");
        qRegisterMetaType<timeoutCallback>("timeoutCallback");
    }
} callbackTypeRegistration;

} // namespace
