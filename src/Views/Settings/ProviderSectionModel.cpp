#include "Views/Settings/ProviderSectionModel.h"

#include "Platform/Console.h"
#include "Platform/Settings.h"
#include "Platform/Sleep.h"
#include "Services/Analytics.h"
#include "Services/NotificationService.h"

#include <QUuid>

namespace {

const char *statusName(int status)
{
    switch (status) {
    case Provider::KeyStatus::valid: return "valid";
    case Provider::KeyStatus::invalid: return "invalid";
    case Provider::KeyStatus::noKey: return "noKey";
    case Provider::KeyStatus::notNeeded: return "notNeeded";
    default: return "";
    }
}

int running = 0; // checks not yet ended; on the main thread only

// Counts a check for as long as its coroutine lives, whichever way it ends.
struct RunningCheck {
    RunningCheck() { ++running; }
    ~RunningCheck() { --running; }
    RunningCheck(const RunningCheck &) = delete;
    RunningCheck &operator=(const RunningCheck &) = delete;
};

} // namespace

int ProviderSectionModel::checksRunning()
{
    return running;
}

ProviderSectionModel::ProviderSectionModel(QObject *parent) : QObject(parent) {}

ProviderSectionModel::~ProviderSectionModel() = default;

std::chrono::milliseconds &ProviderSectionModel::checkDelay()
{
    static std::chrono::milliseconds delay{500};
    return delay;
}

void ProviderSectionModel::setSettings(SettingsViewModel *settings)
{
    if (m_settings == settings)
        return;
    if (m_settings)
        m_settings->disconnect(this);
    m_settings = settings;
    if (settings) {
        m_lastProvider = settings->provider();
        connect(settings, &SettingsViewModel::providerChanged, this, &ProviderSectionModel::onProviderChanged);
        connect(settings, &SettingsViewModel::apiKeyEdited, this, &ProviderSectionModel::onApiKeyEdited);
        connect(settings, &SettingsViewModel::qualityModelChanged, this, &ProviderSectionModel::onQualityModelChanged);
        connect(settings, &SettingsViewModel::ollamaHostChanged, this, &ProviderSectionModel::onOllamaHostChanged);
        connect(settings, &ProviderForm::keyLoadsEnded, this, [this] {
            if (m_checkAfterLoad)
                checkAfterLoad();
        });
    }
    m_checkAfterLoad = false;
    emit settingsChanged();
}

QString ProviderSectionModel::keyStatus() const
{
    return QString::fromLatin1(statusName(m_status));
}

void ProviderSectionModel::setStatus(int status, const QString &message)
{
    if (status == m_status && message == m_keyMessage)
        return;
    m_status = status;
    m_keyMessage = message;
    emit keyStatusChanged();
}

void ProviderSectionModel::appeared()
{
    if (!m_settings || m_settings->keyReadError().isEmpty()) {
        validateKey();
        return;
    }
    // The key could not be read: it is read again first, and the check waits
    // for that read. Once read, the key store's cache answers the check; still
    // unreadable, there is nothing to check, and the keyring (which may ask
    // the user to unlock it) is not asked a second time.
    // Shown again while that read runs, the section still waits for it: one
    // check once it ends. An edit or a provider change meanwhile starts its
    // own check instead, on the edited key; a read an edit superseded ends all the same.
    m_settings->retryFailedKeyLoad();
    setStatus(-1, {});
    ++*m_generation; // checks still in flight are dropped
    m_checkAfterLoad = true;
    if (!m_settings->keyLoading())
        checkAfterLoad();
}

void ProviderSectionModel::checkAfterLoad()
{
    m_checkAfterLoad = false;
    if (m_settings && m_settings->keyReadError().isEmpty())
        validateKey();
    else
        emit checkFinished();
}

void ProviderSectionModel::onProviderChanged()
{
    const QString raw = m_settings->provider();
    if (raw == m_lastProvider)
        return;
    m_lastProvider = raw;
    const Provider provider = ProviderFields::fromRaw(raw);
    Provider::setCurrent(provider);
    Analytics::trackProviderSwitched(provider.rawValue());
    m_settings->loadProviderFields();
    validateKey();
}

void ProviderSectionModel::onApiKeyEdited()
{
    const Provider provider = ProviderFields::fromRaw(m_settings->provider());
    m_settings->storeKey(provider, m_settings->apiKey());
    validateKey();
}

void ProviderSectionModel::onQualityModelChanged()
{
    const Provider provider = ProviderFields::fromRaw(m_settings->provider());
    const QString text = m_settings->qualityModel();
    Console::print(QStringLiteral("📋 qualityModel onChange: old=") + provider.qualityModel() + QStringLiteral(", new=")
                   + text);
    provider.setQualityModel(text);
    Console::print(QStringLiteral("📋 qualityModel saved, now provider.qualityModel=") + provider.qualityModel());
}

void ProviderSectionModel::onOllamaHostChanged()
{
    Settings::setValue(QLatin1String(SettingKey::ollamaHost), m_settings->ollamaHost());
}

void ProviderSectionModel::validateKey()
{
    m_checkAfterLoad = false;
    setStatus(-1, {});
    // Any check still waiting or in flight is dropped.
    const quint64 generation = ++*m_generation;
    if (!m_settings)
        return;
    const Provider provider = ProviderFields::fromRaw(m_settings->provider());
    if (!provider.needsKey())
        return;
    ++m_checksStarted;
    runCheck(generation, provider);
}

QCoro::Task<void> ProviderSectionModel::runCheck(quint64 generation, Provider provider)
{
    const RunningCheck counted;
    QPointer<ProviderSectionModel> self(this);
    const std::shared_ptr<quint64> current = m_generation;
    // The stored key, read after every write started before this check.
    auto reading = provider.readAPIKeyAsync();
    const KeyRead read = co_await reading;
    if (*current != generation)
        co_return;
    const std::optional<QString> key = read.value();
    if (!key) {
        // A key that could not be read is not known to be missing: no status
        // (the window says why it could not read it).
        if (self) {
            setStatus(read.status == KeyRead::failed ? -1 : Provider::KeyStatus::noKey, {});
            emit checkFinished();
        }
        co_return;
    }
    auto waiting = sleepFor(checkDelay());
    co_await waiting;
    if (*current != generation)
        co_return;
    // The provider as it is now (a change would have started a newer check).
    auto checking = provider.validateKey();
    const Provider::KeyStatus status = co_await checking;
    if (*current != generation) {
        if (self)
            emit checkFinished();
        co_return;
    }
    if (self)
        setStatus(status.status, status.message);
    // The banner follows the outcome even when the section has closed meanwhile.
    if (status.status == Provider::KeyStatus::valid)
        NotificationService::shared().setCurrent(std::nullopt);
    else if (status.status == Provider::KeyStatus::invalid)
        NotificationService::shared().show(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                           status.message, BannerTopic::provider);
    if (self)
        emit checkFinished();
}
