/*
 * Makes the four discovery value types known to Qt's meta-type system by name.
 */
#include "enets/enetsmetatypes.h"

void registerEnetsMetaTypes()
{
    qRegisterMetaType<EnetsInformation>("EnetsInformation");
    qRegisterMetaType<StringMap>("StringMap");
    qRegisterMetaType<StringFilter>("StringFilter");
    qRegisterMetaType<DeviceEnetsSettings>("DeviceEnetsSettings");
}
