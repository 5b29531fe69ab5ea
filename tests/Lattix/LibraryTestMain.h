#pragma once

#include "VyrLibrary.h"

#include <QApplication>
#include <QtTest>

// The main of the router's window tests: QtTest's own, inside the library's lifetime object, so the
// library ends in order before the program returns, as it does in the router.
template <class TestObject>
int RunWindowTests(int argc, char** argv)
{
    libvyrnet::VyrLibrary library;
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}
