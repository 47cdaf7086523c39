#include "support/AppProcess.h"

#include "Platform/Settings.h"
#include "support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>

QByteArray captureServerExchange(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 7434);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    reply += socket.readAll();
    return reply;
}

QByteArray postCapture(const QJsonObject &body, const QByteArray &extraHeaders)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return captureServerExchange("POST /capture HTTP/1.1\r\nHost: 127.0.0.1:7434\r\nContent-Type: application/json\r\n"
                                 + extraHeaders + "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json);
}

void keepPicture(const QImage &image, const QString &name)
{
    const QString folder = QStringLiteral(QUENLO_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    image.save(folder + u'/' + name + QStringLiteral(".png"));
}

void AppProcess::keepModelFilesLocal()
{
    static HttpTestServer nothingHere;
    Settings::setValue(QLatin1String(SettingKey::modelURL), nothingHere.url(QStringLiteral("/model.onnx")));
    Settings::setValue(QLatin1String(SettingKey::vocabularyURL), nothingHere.url(QStringLiteral("/vocab.txt")));
    Settings::sync();
}

AppProcess::AppProcess()
    : AppProcess([] {
          QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
          env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
          return env;
      }())
{
}

AppProcess::AppProcess(const QProcessEnvironment &environment)
    : AppProcess(environment, QStringLiteral(QUENLO_BINARY_DIR "/quenlo"))
{
}

AppProcess::AppProcess(const QProcessEnvironment &environment, const QString &program)
{
    keepModelFilesLocal();
    m_process.setProgram(program);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    EXPECT_TRUE(m_process.waitForStarted(10000));
}

AppProcess::~AppProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AppProcess::waitFor(const QString &text, int timeoutMs)
{
    return waitUntil([&] { return output().contains(text); }, timeoutMs);
}

const QString &AppProcess::output()
{
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}

bool AppProcess::waitForExit(int timeoutMs)
{
    const bool done = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    output();
    return done;
}

int AppProcess::terminate()
{
    m_process.terminate();
    EXPECT_TRUE(m_process.waitForFinished(15000));
    output();
    return m_process.exitCode();
}
