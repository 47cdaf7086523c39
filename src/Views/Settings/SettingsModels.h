#pragma once

#include "Services/Provider.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class QQmlEngine;

// Registers the settings and onboarding models for QML (module Quenlo.SettingsModels)
// and the screens' folder; once per engine, after setUpDesignComponents.
void setUpSettingsScreens(QQmlEngine &engine);

// What the settings and onboarding screens share about providers.
namespace ProviderFields {
// The beginning every key of the provider has, followed by "…"; empty for providers without keys.
QString keyPlaceholder(Provider provider);
// The provider options of the pickers: [{value, label}], in picker order.
QVariantList pickerOptions();
// The provider whose raw value is given; the current provider when the text names none.
Provider fromRaw(const QString &raw);
// Whether a Secret Service can be reached on the session bus (running or activatable).
bool secretServiceAvailable();
// The line shown under the key field when keys cannot be stored.
QString noKeyStorageMessage();
} // namespace ProviderFields

// The same for QML (singleton ProviderInfo of Quenlo.SettingsModels).
class ProviderInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList options READ options CONSTANT)
    Q_PROPERTY(QString defaultOllamaHost READ defaultOllamaHost CONSTANT)

public:
    using QObject::QObject;
    QVariantList options() const { return ProviderFields::pickerOptions(); }
    QString defaultOllamaHost() const { return Provider::defaultOllamaHost(); }
    Q_INVOKABLE QString keyPlaceholder(const QString &raw) const
    {
        return ProviderFields::keyPlaceholder(ProviderFields::fromRaw(raw));
    }
    Q_INVOKABLE QString defaultModel(const QString &raw) const { return ProviderFields::fromRaw(raw).defaultModel(); }
    Q_INVOKABLE bool needsKey(const QString &raw) const { return ProviderFields::fromRaw(raw).needsKey(); }
    Q_INVOKABLE QString displayName(const QString &raw) const { return ProviderFields::fromRaw(raw).displayName(); }
};

// The provider fields that both the settings window and the first-run guide edit:
// the provider, its key (loaded from the Secret Service a moment after the
// provider is chosen), its model and the Ollama address. A loaded key is only
// shown, never written back: only an edit of the field stores a key, and an
// edit makes any load still in flight drop its answer.
class ProviderForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    // Why the stored key could not be loaded; empty once a load or an edit succeeds.
    Q_PROPERTY(QString keyReadError READ keyReadError NOTIFY keyReadErrorChanged)
    Q_PROPERTY(QString qualityModel READ qualityModel WRITE setQualityModel NOTIFY qualityModelChanged)
    Q_PROPERTY(QString ollamaHost READ ollamaHost WRITE setOllamaHost NOTIFY ollamaHostChanged)
    Q_PROPERTY(bool apiKeyVisible READ apiKeyVisible WRITE setApiKeyVisible NOTIFY apiKeyVisibleChanged)

public:
    QString provider() const { return m_provider; }
    void setProvider(const QString &provider);
    QString apiKey() const { return m_apiKey; }
    // An edit of the key field (typed or pasted).
    void setApiKey(const QString &apiKey);
    QString keyReadError() const { return m_keyReadError; }
    QString qualityModel() const { return m_qualityModel; }
    void setQualityModel(const QString &model);
    QString ollamaHost() const { return m_ollamaHost; }
    void setOllamaHost(const QString &host);
    bool apiKeyVisible() const { return m_apiKeyVisible; }
    void setApiKeyVisible(bool visible);

signals:
    void providerChanged();
    // The field's text changed, by an edit or a load.
    void apiKeyChanged();
    // The user changed the key: the one change that is stored.
    void apiKeyEdited();
    void keyReadErrorChanged();
    void qualityModelChanged();
    void ollamaHostChanged();
    void apiKeyVisibleChanged();
    // The key finished loading from the Secret Service, or its load failed (tests wait for it).
    void providerFieldsLoaded();

protected:
    enum class Field { provider, apiKey, qualityModel, ollamaHost };

    ProviderForm(QString provider, QString ollamaHost, QObject *parent);
    // Called after a field took a new value and its change signal went out.
    virtual void edited(Field field) { Q_UNUSED(field); }
    // Reads the key of the provider being edited into `apiKey`; a later load or
    // an edit wins. A failed read leaves the field as it is and says why.
    void loadKey();

private:
    QCoro::Task<void> readKey(quint64 generation);
    void setKeyReadError(const QString &error);

    QString m_provider;
    QString m_apiKey;
    QString m_qualityModel;
    QString m_ollamaHost;
    QString m_keyReadError;
    bool m_apiKeyVisible = false;
    quint64 m_loadGeneration = 0; // loads started and edits made so far
};

// The settings window's own state, which lives as long as the window: the
// provider fields the provider section edits, and the one open row.
class SettingsViewModel : public ProviderForm {
    Q_OBJECT
    Q_PROPERTY(QString expanded READ expanded WRITE setExpanded NOTIFY expandedChanged)
    Q_PROPERTY(QString providerSubtitle READ providerSubtitle NOTIFY providerChanged)
    Q_PROPERTY(QString tagsSubtitle READ tagsSubtitle NOTIFY tagsChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    explicit SettingsViewModel(QObject *parent = nullptr);

    // "provider", "data", "tags", "feedback", "about", or "" when every row is closed.
    QString expanded() const { return m_expanded; }
    void setExpanded(const QString &section);

    QString providerSubtitle() const;
    QString tagsSubtitle() const;
    static QString versionText();

    // A tap on a row header: closes the open row, else opens the tapped one.
    Q_INVOKABLE void toggle(const QString &section);
    // Reloads the key and the model for the provider being edited (the key arrives
    // from the Secret Service a moment later).
    Q_INVOKABLE void loadProviderFields();
    // The core tags changed (the tags section calls this).
    Q_INVOKABLE void notifyTagsChanged() { emit tagsChanged(); }

signals:
    void expandedChanged();
    void tagsChanged();

private:
    QString m_expanded;
};

// The provider section's own behaviour while its row is open: it writes every
// edit of the window's fields through and checks the key with the provider
// 0.5 s after the last change, keeping only the newest check's outcome.
class ProviderSectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(SettingsViewModel *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // "", "valid", "invalid", "noKey", "notNeeded"
    Q_PROPERTY(QString keyStatus READ keyStatus NOTIFY keyStatusChanged)
    Q_PROPERTY(QString keyMessage READ keyMessage NOTIFY keyStatusChanged)
    Q_PROPERTY(bool keyStorageAvailable READ keyStorageAvailable NOTIFY keyStorageChanged)
    Q_PROPERTY(QString keyStorageMessage READ keyStorageMessage CONSTANT)

public:
    explicit ProviderSectionModel(QObject *parent = nullptr);
    ~ProviderSectionModel() override;

    // The pause between the last change and the check (shortened by nothing; tests wait it out).
    static std::chrono::milliseconds &checkDelay();

    SettingsViewModel *settings() const { return m_settings; }
    void setSettings(SettingsViewModel *settings);
    QString keyStatus() const;
    QString keyMessage() const { return m_keyMessage; }
    bool keyStorageAvailable() const { return m_keyStorageAvailable; }
    QString keyStorageMessage() const { return ProviderFields::noKeyStorageMessage(); }

    // The section came on screen.
    Q_INVOKABLE void appeared() { validateKey(); }
    Q_INVOKABLE void validateKey();

    // Checks started so far (tests).
    int checksStarted() const { return m_checksStarted; }

signals:
    void settingsChanged();
    void keyStatusChanged();
    void keyStorageChanged();
    // A check ran to its end (shown or dropped).
    void checkFinished();

private:
    void onProviderChanged();
    void onApiKeyEdited();
    void onQualityModelChanged();
    void onOllamaHostChanged();
    void setStatus(int status, const QString &message);
    QCoro::Task<void> writeKey(Provider provider, QString key);
    QCoro::Task<void> runCheck(quint64 generation, Provider provider);

    QPointer<SettingsViewModel> m_settings;
    QString m_lastProvider;
    int m_status = -1; // -1: none, else Provider::KeyStatus::Case
    QString m_keyMessage;
    bool m_keyStorageAvailable = true;
    // Shared with checks still running after the section closed.
    std::shared_ptr<quint64> m_generation = std::make_shared<quint64>(0);
    int m_checksStarted = 0;
};

// The tags section: the core tags as chips, an add field and a reset.
class TagsSectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList tags READ tags NOTIFY tagsChanged)
    Q_PROPERTY(QString newTag READ newTag WRITE setNewTag NOTIFY newTagChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY tagsChanged)
    Q_PROPERTY(bool isFull READ isFull NOTIFY tagsChanged)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY canAddChanged)

public:
    static constexpr int limit = 15;

    explicit TagsSectionModel(QObject *parent = nullptr);

    QStringList tags() const { return m_tags; }
    QString newTag() const { return m_newTag; }
    void setNewTag(const QString &text);
    QString counterText() const;
    bool isFull() const { return m_tags.size() >= limit; }
    bool canAdd() const;

    Q_INVOKABLE void addTag();
    // Return in the field: adds only while the list has room.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void removeTag(const QString &tag);
    Q_INVOKABLE void resetToDefaults();

signals:
    void tagsChanged();
    void newTagChanged();
    void canAddChanged();

private:
    void store();

    QStringList m_tags;
    QString m_newTag;
};

// The feedback form: one text, sent to the managed backend.
class FeedbackSectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString feedbackText READ feedbackText WRITE setFeedbackText NOTIFY stateChanged)
    Q_PROPERTY(bool feedbackSending READ feedbackSending NOTIFY stateChanged)
    Q_PROPERTY(QString feedbackError READ feedbackError NOTIFY stateChanged)
    Q_PROPERTY(bool showThanks READ showThanks NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)
    Q_PROPERTY(SettingsViewModel *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    // Read as the section opens: without a backend address nothing can be sent.
    Q_PROPERTY(bool hasBackend READ hasBackend CONSTANT)
    Q_PROPERTY(QString noBackendText READ noBackendText CONSTANT)

public:
    explicit FeedbackSectionModel(QObject *parent = nullptr);

    static std::chrono::milliseconds &closeDelay();

    QString feedbackText() const { return m_text; }
    void setFeedbackText(const QString &text);
    bool feedbackSending() const { return m_sending; }
    QString feedbackError() const { return m_error; }
    bool showThanks() const { return m_showThanks; }
    bool canSend() const;
    static bool hasBackend();
    static QString noBackendText();
    SettingsViewModel *settings() const { return m_settings; }
    void setSettings(SettingsViewModel *settings);

    Q_INVOKABLE void send();

signals:
    void stateChanged();
    void settingsChanged();
    // The send ended (thanked or failed).
    void sendFinished();

private:
    QCoro::Task<void> sendFeedback();

    QString m_text;
    bool m_sending = false;
    QString m_error;
    bool m_showThanks = false;
    QPointer<SettingsViewModel> m_settings;
};

// The first-run guide's steps and its connect form, which stores every edit at once.
class OnboardingModel : public ProviderForm {
    Q_OBJECT
    Q_PROPERTY(int step READ step NOTIFY stepChanged)
    Q_PROPERTY(QStringList steps READ steps CONSTANT)
    Q_PROPERTY(bool needsKey READ needsKey NOTIFY providerChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY canContinueChanged)
    Q_PROPERTY(bool keyStorageAvailable READ keyStorageAvailable NOTIFY keyStorageChanged)
    Q_PROPERTY(QString keyStorageMessage READ keyStorageMessage CONSTANT)
    Q_PROPERTY(QString currentOllamaHost READ currentOllamaHost NOTIFY ollamaHostChanged)

public:
    explicit OnboardingModel(QObject *parent = nullptr);

    int step() const { return m_step; }
    QStringList steps() const;
    bool needsKey() const;
    bool canContinue() const;
    bool keyStorageAvailable() const { return m_keyStorageAvailable; }
    QString keyStorageMessage() const { return ProviderFields::noKeyStorageMessage(); }
    QString currentOllamaHost() const { return Provider::ollamaHost(); }

    Q_INVOKABLE void goNext();
    Q_INVOKABLE void loadProviderFields();
    Q_INVOKABLE void finishOnboarding();

signals:
    void stepChanged();
    void canContinueChanged();
    void keyStorageChanged();
    // The guide is finished: the shell takes over.
    void done();

protected:
    void edited(Field field) override;

private:
    QCoro::Task<void> writeKey(Provider provider, QString key);

    int m_step = 0;
    bool m_keyStorageAvailable = true;
};
