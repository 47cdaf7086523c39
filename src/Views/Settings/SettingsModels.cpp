#include "Views/Settings/SettingsModels.h"

#include "Models/Capture.h"
#include "Platform/Console.h"
#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Platform/Sleep.h"
#include "Services/AIService.h"
#include "Services/Analytics.h"
#include "Services/DeviceId.h"
#include "Services/NotificationService.h"
#include "Views/AppEvents.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QJsonObject>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <QUuid>

namespace {

// Spaces and tabs only (a line break is not blank for these tests).
QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

// Horizontal white space: blanks, tabs and the other space separators, never line breaks.
QString trimHorizontalSpace(const QString &text)
{
    const auto horizontal = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && horizontal(text[start]))
        ++start;
    while (end > start && horizontal(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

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

} // namespace

// --- Shared provider helpers --------------------------------------------------------

namespace ProviderFields {

QString keyPlaceholder(Provider provider)
{
    switch (provider) {
    case Provider::openrouter: return QStringLiteral("sk-or-…");
    case Provider::anthropic: return QStringLiteral("sk-ant-…");
    case Provider::openai: return QStringLiteral("sk-…");
    case Provider::gemini: return QStringLiteral("AIza…");
    default: return {};
    }
}

QVariantList pickerOptions()
{
    QVariantList options;
    for (const Provider provider : Provider::selectable())
        options.append(QVariantMap{{QStringLiteral("value"), provider.rawValue()},
                                   {QStringLiteral("label"), provider.displayName()}});
    return options;
}

Provider fromRaw(const QString &raw)
{
    const auto provider = Provider::fromRawValue(raw);
    if (provider && Provider::selectable().contains(*provider))
        return *provider;
    return Provider::current();
}

bool secretServiceAvailable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

QString noKeyStorageMessage()
{
    return QStringLiteral("Keys cannot be stored on this computer: no Secret Service (keyring) is running.");
}

} // namespace ProviderFields

void setUpSettingsScreens(QQmlEngine &engine)
{
    Q_UNUSED(engine);
    static const bool registered = [] {
        const char *uri = "Quenlo.SettingsModels";
        qmlRegisterType<SettingsViewModel>(uri, 1, 0, "SettingsViewModel");
        qmlRegisterType<ProviderSectionModel>(uri, 1, 0, "ProviderSectionModel");
        qmlRegisterType<TagsSectionModel>(uri, 1, 0, "TagsSectionModel");
        qmlRegisterType<FeedbackSectionModel>(uri, 1, 0, "FeedbackSectionModel");
        qmlRegisterType<OnboardingModel>(uri, 1, 0, "OnboardingModel");
        qmlRegisterSingletonType<ProviderInfo>(uri, 1, 0, "ProviderInfo",
                                               [](QQmlEngine *, QJSEngine *) -> QObject * { return new ProviderInfo; });
        return true;
    }();
    Q_UNUSED(registered);
}

// --- Provider fields ---------------------------------------------------------------------

ProviderForm::ProviderForm(QString provider, QString ollamaHost, QObject *parent)
    : QObject(parent)
    , m_provider(std::move(provider))
    , m_ollamaHost(std::move(ollamaHost))
{
}

namespace {
// Sets `field` and announces it; false when it already held `value`.
template <typename T> bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}
} // namespace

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

QCoro::Task<void> ProviderForm::readKey(quint64 generation)
{
    QPointer<ProviderForm> self(this);
    const Provider provider = ProviderFields::fromRaw(m_provider);
    auto reading = provider.readAPIKeyAsync();
    const KeyRead read = co_await reading;
    // A later load (another provider) or an edit made meanwhile wins.
    if (!self || generation != m_loadGeneration)
        co_return;
    if (read.status == KeyRead::failed) {
        // Nothing is known about the stored key: an emptied field would claim
        // there is none. The field keeps its text and the form says why.
        setKeyReadError(QStringLiteral("Couldn't read the saved key: %1").arg(read.error));
    } else {
        setKeyReadError(QString());
        // Shown only: the key is stored already, so nothing is written back.
        if (assign(m_apiKey, read.text))
            emit apiKeyChanged();
    }
    emit providerFieldsLoaded();
}

// --- Settings window ------------------------------------------------------------------

SettingsViewModel::SettingsViewModel(QObject *parent)
    : ProviderForm(Provider::current().rawValue(), Provider::ollamaHost(), parent)
{
    connect(&AppEvents::shared(), &AppEvents::showTagSettings, this, [this] { setExpanded(QStringLiteral("tags")); });
}

void SettingsViewModel::setExpanded(const QString &section)
{
    if (!assign(m_expanded, section))
        return;
    emit expandedChanged();
}

QString SettingsViewModel::providerSubtitle() const
{
    return ProviderFields::fromRaw(provider()).displayName();
}

QString SettingsViewModel::tagsSubtitle() const
{
    return QString::number(coreTags().size()) + QStringLiteral(" tags");
}

QString SettingsViewModel::versionText()
{
    const QString version = QStringLiteral(QUENLO_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

void SettingsViewModel::toggle(const QString &section)
{
    setExpanded(m_expanded == section ? QString() : section);
}

void SettingsViewModel::loadProviderFields()
{
    const Provider current = ProviderFields::fromRaw(provider());
    setQualityModel(current.qualityModel());
    Console::print(QStringLiteral("📋 loadProviderFields: provider=") + current.rawValue()
                   + QStringLiteral(", qualityModel=") + qualityModel());
    loadKey();
}

// --- Provider section -------------------------------------------------------------------

ProviderSectionModel::ProviderSectionModel(QObject *parent)
    : QObject(parent)
    , m_keyStorageAvailable(ProviderFields::secretServiceAvailable())
{
}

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
    }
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
    writeKey(provider, m_settings->apiKey());
    validateKey();
}

QCoro::Task<void> ProviderSectionModel::writeKey(Provider provider, QString key)
{
    QPointer<ProviderSectionModel> self(this);
    // Writes run in the order they were made, so the last text typed is the one kept.
    auto writing = provider.setAPIKeyAsync(key);
    const bool stored = co_await writing;
    if (self && stored != m_keyStorageAvailable && !stored) {
        m_keyStorageAvailable = false;
        emit keyStorageChanged();
    }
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
    QPointer<ProviderSectionModel> self(this);
    const std::shared_ptr<quint64> current = m_generation;
    // The stored key, read after every write started before this check.
    auto reading = provider.apiKeyAsync();
    const std::optional<QString> key = co_await reading;
    if (*current != generation)
        co_return;
    if (!key) {
        if (self) {
            setStatus(Provider::KeyStatus::noKey, {});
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
                                           status.message);
    if (self)
        emit checkFinished();
}

// --- Tags section ------------------------------------------------------------------------

TagsSectionModel::TagsSectionModel(QObject *parent)
    : QObject(parent)
    , m_tags(coreTags())
{
}

void TagsSectionModel::setNewTag(const QString &text)
{
    if (text == m_newTag)
        return;
    m_newTag = text;
    emit newTagChanged();
    emit canAddChanged();
}

QString TagsSectionModel::counterText() const
{
    return QString::number(m_tags.size()) + u'/' + QString::number(limit);
}

bool TagsSectionModel::canAdd() const
{
    return !trimHorizontalSpace(m_newTag).isEmpty() && !isFull();
}

void TagsSectionModel::addTag()
{
    const QString candidate = trimHorizontalSpace(m_newTag).toLower();
    if (candidate.isEmpty() || m_tags.contains(candidate))
        return;
    m_tags.append(candidate);
    store();
    emit tagsChanged();
    emit canAddChanged();
    setNewTag(QString());
}

void TagsSectionModel::submit()
{
    if (m_tags.size() <= limit - 1)
        addTag();
}

void TagsSectionModel::removeTag(const QString &tag)
{
    m_tags.removeAll(tag);
    store();
    emit tagsChanged();
    emit canAddChanged();
}

void TagsSectionModel::resetToDefaults()
{
    Settings::remove(QLatin1String(SettingKey::coreTags));
    Settings::sync();
    m_tags = coreTags();
    emit tagsChanged();
    emit canAddChanged();
}

void TagsSectionModel::store()
{
    Settings::setStringList(QLatin1String(SettingKey::coreTags), m_tags);
    Settings::sync();
}

// --- Feedback section -------------------------------------------------------------------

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
    return !m_sending && !trimSpacesAndTabs(m_text).isEmpty();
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
    if (trimSpacesAndTabs(m_text).isEmpty() || m_sending)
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

// --- Onboarding ---------------------------------------------------------------------------

OnboardingModel::OnboardingModel(QObject *parent)
    : ProviderForm(Provider::current().rawValue(), QString(), parent)
    , m_keyStorageAvailable(ProviderFields::secretServiceAvailable())
{
    // A loaded key counts for Continue as a typed one does.
    connect(this, &ProviderForm::apiKeyChanged, this, &OnboardingModel::canContinueChanged);
}

QStringList OnboardingModel::steps() const
{
    return {QStringLiteral("Welcome"), QStringLiteral("Connect"), QStringLiteral("Capture"), QStringLiteral("Import")};
}

void OnboardingModel::goNext()
{
    if (m_step >= 3)
        return;
    ++m_step;
    emit stepChanged();
}

bool OnboardingModel::needsKey() const
{
    return ProviderFields::fromRaw(provider()).needsKey();
}

bool OnboardingModel::canContinue() const
{
    return !needsKey() || !trimSpacesAndTabs(apiKey()).isEmpty();
}

void OnboardingModel::edited(Field field)
{
    const Provider current = ProviderFields::fromRaw(provider());
    switch (field) {
    case Field::provider:
        emit canContinueChanged();
        Provider::setCurrent(current);
        loadProviderFields();
        setApiKeyVisible(false);
        break;
    case Field::apiKey:
        if (current.needsKey())
            writeKey(current, apiKey());
        break;
    case Field::qualityModel:
        current.setQualityModel(qualityModel());
        break;
    case Field::ollamaHost:
        // Only the host field on screen writes: loading the fields for a provider
        // with a key must not turn the default address into a stored one.
        if (!current.needsKey())
            Settings::setValue(QLatin1String(SettingKey::ollamaHost), ollamaHost());
        break;
    }
}

QCoro::Task<void> OnboardingModel::writeKey(Provider provider, QString key)
{
    QPointer<OnboardingModel> self(this);
    auto writing = provider.setAPIKeyAsync(key);
    const bool stored = co_await writing;
    if (self && !stored && m_keyStorageAvailable) {
        m_keyStorageAvailable = false;
        emit keyStorageChanged();
    }
}

void OnboardingModel::loadProviderFields()
{
    const Provider current = ProviderFields::fromRaw(provider());
    setOllamaHost(Provider::ollamaHost());
    setQualityModel(current.qualityModel());
    loadKey();
}

void OnboardingModel::finishOnboarding()
{
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::sync();
    Analytics::trackOnboardingCompleted(Provider::current().rawValue());
    emit done();
}
