#pragma once

#include <QQmlEngine>

// A module's generated type registration (qml_register_types_<Module>), run
// the first time a screen sets up an engine: the types then stay registered
// for every engine made after.
template<void (*registration)()>
void registerModuleOnce()
{
    [[maybe_unused]] static const bool registered = (registration(), true);
}

// A process-wide object handed to every QML engine that asks for it (a
// singleton's create()): C++ keeps it, so no engine deletes it when it goes.
template<typename T>
T *sharedWithQml(T &object)
{
    QQmlEngine::setObjectOwnership(&object, QQmlEngine::CppOwnership);
    return &object;
}
