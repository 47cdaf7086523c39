#pragma once

#include "Services/Provider.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

// The provider fields that both the settings window and the first-run guide edit:
// the provider, its key (loaded from the Secret Service a moment after the
// provider is chosen), its model and the Ollama address. A loaded key is only
// shown, never written back: only an edit of the field stores a key, and an
// edit makes any load still in flight drop its answer.
class ProviderForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    // Why the stored key could not be loaded; empty once a load or an edit
    // succeeds. With no keyring service, the same line as keyWriteError.
    Q_PROPERTY(QString keyReadError READ keyReadError NOTIFY keyReadErrorChanged)
    // Why keys typed into the field cannot be stored (no Secret Service), or why
    // the last one typed was not; empty once a write succeeds.
    Q_PROPERTY(QString keyWriteError READ keyWriteError NOTIFY keyWriteErrorChanged)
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
    QString keyWriteError() const { return m_keyWriteError; }
    QString qualityModel() const { return m_qualityModel; }
    void setQualityModel(const QString &model);
    QString ollamaHost() const { return m_ollamaHost; }
    void setOllamaHost(const QString &host);
    bool apiKeyVisible() const { return m_apiKeyVisible; }
    void setApiKeyVisible(bool visible);
    // Loads the key again when the last load failed: a locked keyring may have
    // been unlocked since (the screen calls it whenever it comes back to the
    // user). A field edited meanwhile has no failed load and stays as typed.
    // Nothing new starts while a load runs: each read of a locked keyring may
    // ask the user to unlock it.
    Q_INVOKABLE void retryFailedKeyLoad();
    // Whether a load of the key runs; keyLoadsEnded follows the end of the last.
    bool keyLoading() const { return m_loadsRunning > 0; }
    // Stores a key typed into the field as `provider`'s key, unchanged, and
    // says so in `keyWriteError` when the store refuses it.
    QCoro::Task<void> storeKey(Provider provider, QString key);

signals:
    void providerChanged();
    // The field's text changed, by an edit or a load.
    void apiKeyChanged();
    // The user changed the key: the one change that is stored.
    void apiKeyEdited();
    void keyReadErrorChanged();
    void keyWriteErrorChanged();
    void qualityModelChanged();
    void ollamaHostChanged();
    void apiKeyVisibleChanged();
    // The key finished loading from the Secret Service, or its load failed (tests wait for it).
    // Not for a load that a later load or an edit made meanwhile supersedes.
    void providerFieldsLoaded();
    // No load of the key runs any more, whichever the outcome: also after
    // loads that an edit or a later load superseded.
    void keyLoadsEnded();

protected:
    enum class Field { provider,
                       apiKey,
                       qualityModel,
                       ollamaHost };

    ProviderForm(QString provider, QString ollamaHost, QObject *parent);
    // Sets `field` and announces it; false when it already held `value`.
    template<typename T>
    static bool assign(T &field, const T &value)
    {
        if (field == value)
            return false;
        field = value;
        return true;
    }
    // Called after a field took a new value and its change signal went out.
    virtual void edited(Field field) { Q_UNUSED(field); }
    // Reads the key of the provider being edited into `apiKey`; a later load or
    // an edit wins. A failed read leaves the field as it is and says why.
    void loadKey();

private:
    QCoro::Task<void> readKey(quint64 generation);
    void setKeyReadError(const QString &error);
    void setKeyWriteError(const QString &error);

    QString m_provider;
    QString m_apiKey;
    QString m_qualityModel;
    QString m_ollamaHost;
    QString m_keyReadError;
    QString m_keyWriteError;
    bool m_apiKeyVisible = false;
    quint64 m_loadGeneration = 0; // loads started and edits made so far
    int m_loadsRunning = 0;
};
