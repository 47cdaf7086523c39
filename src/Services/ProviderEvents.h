#pragma once

#include <QObject>

// Says that the current provider or a stored API key changed, so views that
// show whether AI is usable read it again. `changed` is delivered on the main
// thread, on a later turn of its event loop; notify() may be called from any thread.
class ProviderEvents : public QObject {
    Q_OBJECT

public:
    static ProviderEvents &shared();
    static void notify();

signals:
    void changed();

private:
    ProviderEvents() = default;
};
