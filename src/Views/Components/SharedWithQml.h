#pragma once

#include <QQmlEngine>

// A process-wide object handed to every QML engine that asks for it (a
// singleton's create()): C++ keeps it, so no engine deletes it when it goes.
template<typename T>
T *sharedWithQml(T &object)
{
    QQmlEngine::setObjectOwnership(&object, QQmlEngine::CppOwnership);
    return &object;
}
