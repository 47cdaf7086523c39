#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running Quenlo per user: the first start holds a lock file in the
// user's runtime folder and listens on a local socket beside it; a later start
// finds the lock taken, asks the running one to come forward, and stops before
// it touches the database or the capture port.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the only one; false when another one runs (it
    // has then been asked to come forward).
    bool acquire();

    static QString lockPath();
    static QString socketPath();

signals:
    // A later start asked this one to come forward.
    void reopenRequested();

private:
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
