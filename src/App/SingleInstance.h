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

    enum class Outcome {
        acquired,    // this process is the only one
        anotherRuns, // a live instance holds the lock; it has been asked to come forward
        failed,      // the lock could not be taken at all: see `failure()`
    };
    // takeLock(), then answerOthers().
    Outcome acquire();
    // The lock alone, with files only: it may be taken before the application
    // object exists. anotherRuns here: the running one is not asked yet.
    Outcome takeLock();
    // After takeLock(), with the application object: when the lock was taken,
    // listens for later starts; when another instance holds it, asks that one
    // to come forward.
    void answerOthers(Outcome outcome);
    // Why the lock could not be taken, as one line for the user.
    QString failure() const { return m_failure; }

    static QString lockPath();
    static QString socketPath();

signals:
    // A later start asked this one to come forward.
    void reopenRequested();

private:
    int m_lockFd = -1;
    QString m_failure;
    QLocalServer *m_server = nullptr;
};
