#pragma once
// The application object of a test process is a QGuiApplication unless the
// test file names another before main runs, as a file whose screens open Qt's
// widget dialogs does (those need a QApplication):
//
//     const bool widgets = useTestApplication([](int &argc, char **argv) -> std::unique_ptr<QGuiApplication> {
//         return std::make_unique<QApplication>(argc, argv);
//     });
#include <QGuiApplication>

#include <memory>

using TestApplicationFactory = std::unique_ptr<QGuiApplication> (*)(int &argc, char **argv);
// Always true, so a file can call it in a static initialiser.
bool useTestApplication(TestApplicationFactory factory);
