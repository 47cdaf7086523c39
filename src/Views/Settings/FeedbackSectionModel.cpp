#include "Views/Settings/FeedbackSectionModel.h"

#include "Platform/Text.h"
#include "Services/AIService.h"
#include "Services/DeviceId.h"

#include <QJsonObject>
#include <QTimer>

FeedbackSectionModel::FeedbackSectionModel(QObject *parent) : QObject(parent) {}

std::chrono::milliseconds &FeedbackSectionModel::closeDelay()
{
    static std::chrono::milliseconds delay{1400};
    return delay;
}

void FeedbackSectionModel::setFeedbackText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit stateChanged();
}

bool FeedbackSectionModel::canSend() const
{
    return !m_sending && !Text::trimSpacesAndTabs(m_text).isEmpty();
}

bool FeedbackSectionModel::hasBackend()
{
    return !AIService::backendBaseURL().isEmpty();
}

QString FeedbackSectionModel::noBackendText()
{
    return QStringLiteral("Feedback goes to a feedback server, and none is set up here, so it can't be sent from "
                          "this window. Its address is the setting quenlo.backendURL.");
}

void FeedbackSectionModel::setSettings(SettingsViewModel *settings)
{
    if (m_settings == settings)
        return;
    m_settings = settings;
    emit settingsChanged();
}

void FeedbackSectionModel::send()
{
    if (Text::trimSpacesAndTabs(m_text).isEmpty() || m_sending)
        return;
    m_sending = true;
    m_error.clear();
    emit stateChanged();
    sendFeedback();
}

QCoro::Task<void> FeedbackSectionModel::sendFeedback()
{
    QPointer<FeedbackSectionModel> self(this);
    // The window's open row is closed after a success even when this form has
    // been closed meanwhile (its row gave way to another one).
    QPointer<SettingsViewModel> settings = m_settings;
    const QJsonObject message{{QStringLiteral("device_id"), deviceID()},
                              {QStringLiteral("message"), m_text},
                              {QStringLiteral("type"), QStringLiteral("feedback")}};
    bool sent = false;
    try {
        auto posting = AIService::postToBackend(QStringLiteral("/feedback"), message);
        co_await posting;
        sent = true;
    } catch (...) {
        // Every failure reads the same to the user; the text stays for another try.
    }
    if (sent) {
        QTimer::singleShot(closeDelay(), [self, settings] {
            if (settings)
                settings->setExpanded(QString());
            if (self) {
                self->m_text.clear();
                self->m_showThanks = false;
                emit self->stateChanged();
            }
        });
    }
    if (!self)
        co_return;
    m_sending = false;
    if (sent)
        m_showThanks = true;
    else
        m_error = QStringLiteral("Couldn't send. Try again.");
    emit stateChanged();
    emit sendFinished();
}
