#pragma once
// Waiting on the window's event loop, for the window's tests.

#include <QApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

// Runs the event loop until `done` holds or `most` has passed; whether it holds.
inline bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds most = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
