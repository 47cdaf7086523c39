#include "Views/Settings/ProviderForm.h"

#include "Views/Settings/ProviderInfo.h"

#include <QPointer>

namespace {

// What the line under the key field says about a write: nothing once it went through.
QString keyWriteMessage(const KeyWrite &written)
{
    if (written)
        return {};
    // The keyring's own words would name a D-Bus service: say what it means instead.
    if (written.noKeyring())
        return ProviderFields::noKeyStorageMessage();
    if (written.error == QLatin1String(KeyStore::lockedError))
        return QStringLiteral("Couldn't save the key: the keyring is locked. Unlock it, then type the key again.");
    return QStringLiteral("Couldn't save the key: %1").arg(written.error);
}

} // namespace

ProviderForm::ProviderForm(QString provider, QString ollamaHost, QObject *parent)
    : QObject(parent), m_provider(std::move(provider)), m_ollamaHost(std::move(ollamaHost)),
      m_keyWriteError(ProviderFields::secretServiceAvailable() ? QString() : ProviderFields::noKeyStorageMessage())
{
}

void ProviderForm::setProvider(const QString &provider)
{
    if (!assign(m_provider, provider))
        return;
    emit providerChanged();
    edited(Field::provider);
}

void ProviderForm::setApiKey(const QString &apiKey)
{
    if (!assign(m_apiKey, apiKey))
        return;
    // The text typed now is newer than whatever a load still in flight brings.
    ++m_loadGeneration;
    setKeyReadError(QString());
    emit apiKeyChanged();
    emit apiKeyEdited();
    edited(Field::apiKey);
}

void ProviderForm::setKeyReadError(const QString &error)
{
    if (assign(m_keyReadError, error))
        emit keyReadErrorChanged();
}

void ProviderForm::setKeyWriteError(const QString &error)
{
    if (assign(m_keyWriteError, error))
        emit keyWriteErrorChanged();
}

QCoro::Task<void> ProviderForm::storeKey(Provider provider, QString key)
{
    QPointer<ProviderForm> self(this);
    // Writes run in the order they were made, so the last text typed is the one
    // kept, and the last outcome to arrive is that of the last write.
    auto writing = provider.setAPIKeyAsync(key);
    const KeyWrite written = co_await writing;
    if (self)
        setKeyWriteError(keyWriteMessage(written));
}

void ProviderForm::setQualityModel(const QString &model)
{
    if (!assign(m_qualityModel, model))
        return;
    emit qualityModelChanged();
    edited(Field::qualityModel);
}

void ProviderForm::setOllamaHost(const QString &host)
{
    if (!assign(m_ollamaHost, host))
        return;
    emit ollamaHostChanged();
    edited(Field::ollamaHost);
}

void ProviderForm::setApiKeyVisible(bool visible)
{
    if (!assign(m_apiKeyVisible, visible))
        return;
    emit apiKeyVisibleChanged();
}

void ProviderForm::loadKey()
{
    readKey(++m_loadGeneration);
}

void ProviderForm::retryFailedKeyLoad()
{
    if (!m_keyReadError.isEmpty() && !keyLoading())
        loadKey();
}

QCoro::Task<void> ProviderForm::readKey(quint64 generation)
{
    QPointer<ProviderForm> self(this);
    const Provider provider = ProviderFields::fromRaw(m_provider);
    ++m_loadsRunning;
    auto reading = provider.readAPIKeyAsync();
    const KeyRead read = co_await reading;
    if (!self)
        co_return;
    --m_loadsRunning;
    // A later load (another provider) or an edit made meanwhile wins.
    if (generation != m_loadGeneration) {
        if (!keyLoading())
            emit keyLoadsEnded();
        co_return;
    }
    if (read.status == KeyRead::failed) {
        // Nothing is known about the stored key: an emptied field would claim
        // there is none. The field keeps its text and the form says why; with
        // no keyring service at all, that none runs (the key store logs the
        // technical reason).
        setKeyReadError(read.noKeyring() ? ProviderFields::noKeyStorageMessage()
                                         : QStringLiteral("Couldn't read the saved key: %1").arg(read.error));
    } else {
        setKeyReadError(QString());
        // Shown only: the key is stored already, so nothing is written back.
        if (assign(m_apiKey, read.text))
            emit apiKeyChanged();
    }
    emit providerFieldsLoaded();
    if (self && !keyLoading())
        emit keyLoadsEnded();
}
