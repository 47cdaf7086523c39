#pragma once

#include <QObject>

// Says that the current provider or a stored API key changed, so views that
// show whether AI is usable read it again. The signals are delivered on the main
// thread, on a later turn of its event loop; the notifications may be sent from any thread.
class ProviderEvents : public QObject {
    Q_OBJECT

public:
    static ProviderEvents &shared();
    static void notify();
    // The current provider is now another one: `providerSwitched`, then `changed`.
    static void notifyProviderSwitched();

signals:
    void changed();
    void providerSwitched();

private:
    ProviderEvents() = default;
};
